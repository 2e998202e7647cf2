// kiv-seletor-teste TITULO: a GTK file chooser dialog of that title, alone, for the tests of
// the helper that picks a file in one by typing. Prints the chosen file and exits 0 on
// "Abrir"; exits 1 when the chooser is cancelled or closed.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("uso: kiv-seletor-teste TITULO\n", stderr);
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* dialogo =
        gtk_file_chooser_dialog_new(argv[1], nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancelar",
                                    GTK_RESPONSE_CANCEL, "_Abrir", GTK_RESPONSE_ACCEPT, nullptr);
    int codigo = 1;
    if (gtk_dialog_run(GTK_DIALOG(dialogo)) == GTK_RESPONSE_ACCEPT) {
        gchar* nome = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialogo));
        if (nome != nullptr) {
            std::printf("%s\n", nome);
            std::fflush(stdout);
            codigo = 0;
        }
        g_free(nome);
    }
    gtk_widget_destroy(dialogo);
    return codigo;
}
