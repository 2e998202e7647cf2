// kiv-origem-arraste ARQUIVO...: a window titled "Origem de arraste" with one area named
// "Arquivos para arrastar" (for the accessibility bus). Pressing the first button on it and
// moving the pointer starts a real drag of the files as text/uri-list, the way a file
// manager offers them; GTK speaks the drag-and-drop protocol with the window it ends on.
// "ACEITA" is written to standard output when the window under the pointer has said it takes
// the drop (only then may the button be let go), and when the drop ends "SOLTO" (accepted)
// or "RECUSADO".
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

namespace {

std::vector<gchar*> uris;

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    for (int i = 1; i < argc; ++i)
        uris.push_back(g_filename_to_uri(argv[i], nullptr, nullptr));
    uris.push_back(nullptr);
    GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(janela), "Origem de arraste");
    gtk_window_set_default_size(GTK_WINDOW(janela), 200, 120);
    g_signal_connect(janela, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("Arraste daqui"));
    atk_object_set_name(gtk_widget_get_accessible(area), "Arquivos para arrastar");
    static const GtkTargetEntry ALVOS[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, ALVOS, 1, GDK_ACTION_COPY);
    g_signal_connect(
        area, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* dados, guint, guint,
                       gpointer) { gtk_selection_data_set_uris(dados, uris.data()); }),
        nullptr);
    g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer) {
                         g_signal_connect(
                             c, "action-changed",
                             G_CALLBACK(+[](GdkDragContext*, GdkDragAction a, gpointer) {
                                 if (a != 0) {
                                     std::printf("ACEITA\n");
                                     std::fflush(stdout);
                                 }
                             }),
                             nullptr);
                     }),
                     nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer) {
                         std::printf("%s\n", gdk_drag_drop_succeeded(c) ? "SOLTO" : "RECUSADO");
                         std::fflush(stdout);
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(janela), area);
    gtk_widget_show_all(janela);
    gtk_main();
    for (gchar* u : uris)
        g_free(u);
    return 0;
}
