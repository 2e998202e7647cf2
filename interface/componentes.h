// Building blocks shared by the main window, the dialogs and the session tab.
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv::interface {

// The stylesheet every window of the agent uses (the kiv-* classes).
const char* folha_de_estilo();

// A left-aligned label with the given style classes; `quebrar` wraps it at 40 characters.
GtkWidget* criar_rotulo(const std::string& texto, std::initializer_list<const char*> classes,
                        bool quebrar);

// A flat copy button whose tooltip and accessible name are `texto`.
GtkWidget* criar_botao_copiar(const char* texto);

// Puts `texto` on the clipboard and shows the check icon on `botao` for 1.2 s. Nothing
// happens when `texto` is empty.
void copiar_texto(GtkWidget* botao, const std::string& texto);

// Copies only the ASCII digits of `rotulo`'s text (the password without its blank).
void copiar_digitos(GtkWidget* botao, GtkWidget* rotulo);

// The ASCII digits of `texto`, in order.
std::string apenas_digitos(std::string_view texto);

// The embedded 512×512 window icon and logo, decoded once and kept for the program's
// life; null when they cannot be decoded. Not to be unreferenced by the caller.
GdkPixbuf* icone_janela();
GdkPixbuf* logo();

// `origem` scaled to `lado`×`lado` device pixels and shown at half that size in logical
// pixels, so it stays sharp on high-density screens; an empty label when `origem` is null.
GtkWidget* criar_imagem_nitida(GdkPixbuf* origem, int lado);

// Adds and removes one style class.
void trocar_classe(GtkWidget* widget, const char* adicionar, const char* remover);

}  // namespace kiv::interface
