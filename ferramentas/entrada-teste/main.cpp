// kiv-entrada-teste: a window titled "Entrada de teste" with one text field named "Campo de
// teste" (for the accessibility bus). Every time the text changes, the whole text is written
// to standard output as one line, so a test reads what a real GTK entry received.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(janela), "Entrada de teste");
    gtk_window_set_default_size(GTK_WINDOW(janela), 420, 60);
    g_signal_connect(janela, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* campo = gtk_entry_new();
    atk_object_set_name(gtk_widget_get_accessible(campo), "Campo de teste");
    g_signal_connect(campo, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                         std::printf("%s\n", gtk_entry_get_text(GTK_ENTRY(e)));
                         std::fflush(stdout);
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(janela), campo);
    gtk_widget_show_all(janela);
    std::printf("PRONTO\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
