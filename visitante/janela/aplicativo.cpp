/*
 * Runs the technician's side of a remote session in GTK: a connection form, then a window that
 * paints the remote screen and sends pointer, keys, text and files back. conectar turns the form
 * into one Tentativa and starts its thread, which connects, runs the session until it ends and
 * posts terminou, where the form comes back. Lines and frames from the session's threads reach the
 * widgets through idle calls or a reusable GSource, and the drawing state both sides touch is kept
 * under mutex_desenho. Input goes the other way, from the GTK handlers through agir to the
 * session. One attempt is current at a time, and callbacks that belong to another are dropped.
 */
#include "visitante/janela/aplicativo.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/auditoria.h"
#include "base/pastas.h"
#include "protocolo/codec/mensagens.h"
#include "servidor/cliente_servidor.h"
#include "servidor/entrada_tecnico.h"
#include "transferencias/armazenamento.h"
#include "visitante/conexao_cliente.h"
#include "visitante/entrada_janela.h"
#include "visitante/sessao.h"
#include "visitante/transferencias_visitante.h"

namespace kiv::visitante {

namespace {

constexpr char TITULO_CONECTAR[] = "KIV Dazovo — Visitante";
constexpr char TEXTO_AGUARDANDO[] = "Aguardando o usuário aceitar…";
// Each answer of the rendezvous server, and the agent's tunnel, within this; the server
// itself gives up on a silent agent sooner.
constexpr std::chrono::seconds LIMITE_ENCONTRO{20};
// Used in two units: gtk_entry_set_max_length counts characters with it, limpo counts bytes.
constexpr int TAMANHO_MAXIMO_CONTA = 1023;
// HID usages of the modifiers that only choose a character (Shift, AltGr): in the text mode
// they travel only with a key that is sent as a key.
constexpr uint16_t HID_SHIFT_ESQUERDO = 225;
constexpr uint16_t HID_SHIFT_DIREITO = 229;
constexpr uint16_t HID_ALT_GR = 230;

// Runs f once in the GTK main loop and may be called from another thread. The heap copy belongs to
// the source: GLib calls the deleter after G_SOURCE_REMOVE, and also if the source is destroyed
// before it ran. G_PRIORITY_DEFAULT puts the call level with input events; the usual idle priority
// would let redraws go ahead of it.
void na_thread_gtk(std::function<void()> f) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// The name that assistive technology announces, for widgets whose own text does not say what they
// are.
void nomear(GtkWidget* w, const char* nome) {
    atk_object_set_name(gtk_widget_get_accessible(w), nome);
}

// Text from the other side shown in a label: no control characters, bounded length.
std::string limpo(std::string_view s, size_t maximo = 200) {
    std::string r;
    for (unsigned char c : s) {
        // Bytes from 0x80 up pass, so the multi-byte characters of UTF-8 survive; tabs and line
        // breaks are dropped, which keeps the result on one line.
        if (c >= 0x20 && c != 0x7F)
            r.push_back(static_cast<char>(c));
        if (r.size() >= maximo)
            break;
    }
    // The cut at maximo counts bytes and may fall inside a character, and the other side may send
    // broken text anyway. Pango needs valid UTF-8, so broken pieces become the replacement
    // character here.
    gchar* valido = g_utf8_make_valid(r.c_str(), static_cast<gssize>(r.size()));
    std::string v = valido;
    g_free(valido);
    return v;
}

// Takes a double so that it serves sizes and rates alike. 1572864 gives "1.5 MB" and 20480 gives
// "20 KB"; the unit is picked before rounding, so 1048575 still reads "1024 KB".
std::string tamanho_legivel(double bytes) {
    if (bytes >= 1048576)
        return fmt::format("{:.1f} MB", bytes / 1048576);
    if (bytes >= 1024)
        return fmt::format("{:.0f} KB", bytes / 1024);
    return fmt::format("{:.0f} B", bytes);
}

// Offers the list again in the field's menu, newest first, keeping what is typed.
void recarregar_recentes(GtkWidget* combo, const EnderecosRecentes& lista) {
    GtkWidget* entrada = gtk_bin_get_child(GTK_BIN(combo));
    // A copy, because the pointer from gtk_entry_get_text belongs to the entry and does not
    // outlast a change of its text.
    const std::string digitado = gtk_entry_get_text(GTK_ENTRY(entrada));
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
    for (const std::string& e : lista.lista())
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), e.c_str());
    gtk_entry_set_text(GTK_ENTRY(entrada), digitado.c_str());
}

// What numeros holds depends on tipo: a move carries x and y, a button or a scroll one number, a
// key combination its keys in order. Text and file paths travel in texto.
Acao acao(TipoAcao tipo, std::vector<int64_t> numeros = {}, std::string texto = {}) {
    Acao a;
    a.tipo = tipo;
    a.numeros = std::move(numeros);
    a.texto = std::move(texto);
    return a;
}

class Aplicativo;

// One connection attempt and its session, shared by the GTK thread and the attempt's own
// thread. The session's reader calls quadro_aplicado; what it found is handed to the GTK
// thread in one idle call at a time.
struct Tentativa final : ObservadorSessao, std::enable_shared_from_this<Tentativa> {
    // Not owned. Idle calls use it from inside gtk_main, which has returned by the time
    // executar_aplicativo destroys the Aplicativo.
    Aplicativo* app = nullptr;
    // Filled for a connection by address; by ID the transfers' configuration gets endereco in its
    // place.
    Destino destino;
    std::string endereco;  // as shown: the address, or the ID as "123 456 789"
    // By ID: the server, the nine digits, and the account, wiped as soon as the server
    // answered (set before the thread starts, then only the thread touches it).
    bool por_id = false;
    std::string servidor;
    std::string id;
    std::unique_ptr<servidor::CredenciaisTecnico> credenciais;
    std::stop_source parada;  // "Cancelar" while the connection is still being made
    std::string frase_falha;  // by ID: the sentence for a server's refusal
    // Its observador points back at this same object, so the attempt has to stay alive while its
    // session runs; the attempt's thread holds a shared_ptr for that.
    ConfigSessao config;
    // Set by the GTK thread and tested by the attempt's thread twice, before the session is
    // created and again after sessao is published.
    std::atomic<bool> cancelada{false};
    std::unique_ptr<Saida> saida;
    // Set by the attempt's thread before executar, read by the GTK thread; never reset
    // until the thread was joined.
    std::atomic<SessaoVisitante*> sessao{nullptr};
    // Owns what sessao points at. It is kept after executar returns, because terminou still asks
    // the session why it ended.
    std::unique_ptr<SessaoVisitante> sessao_dona;
    std::unique_ptr<protocolo::Conexao> conexao;
    // Written by the attempt's thread and read by terminou after the join, which is what orders
    // the two without a lock; frase_falha works the same way.
    std::string erro_conexao;
    std::thread thread;

    // Guards the fields from pendentes to altura: the session's reader writes them and the GTK
    // thread reads and empties them.
    std::mutex mutex_desenho;
    // In pixels of the remote screen; invalidar_pendentes_de converts them to the view.
    std::vector<RetanguloTela> pendentes;
    bool tudo = false;  // a new size, or too many rectangles: redraw the whole view
    // True from the frame that wakes the GTK thread until invalidar_pendentes_de takes the
    // rectangles. Frames in between add theirs without another wake.
    bool agendado = false;
    // Size of the last applied frame, 0 by 0 before the first one.
    uint16_t largura = 0;
    uint16_t altura = 0;
    // Wakes the GTK thread for redesenhar: made with the first frame and made ready again
    // for each later one, so a frame costs no allocation (an idle call would cost two).
    GSource* fonte_redesenho = nullptr;

    // g_source_destroy detaches the source from the main loop and the unref gives up the reference
    // kept here. The source holds the attempt weakly; a shared_ptr in it would keep this
    // destructor from ever running.
    ~Tentativa() override {
        if (fonte_redesenho != nullptr) {
            g_source_destroy(fonte_redesenho);
            g_source_unref(fonte_redesenho);
        }
    }
    void quadro_aplicado(const Tela& tela) override;
};

// The source behind Tentativa::fonte_redesenho: ready when its ready time is set to now,
// it calls redesenhar on the GTK thread as long as the attempt still exists.
struct FonteRedesenho {
    // Must stay the first member: GLib hands over a GSource* and the code casts it to
    // FonteRedesenho*.
    GSource base;
    // A pointer and not a plain member, because g_source_new only hands out zeroed memory and runs
    // no C++ constructor or destructor. criar allocates it and finalizar deletes it.
    std::weak_ptr<Tentativa>* tentativa;

    static gboolean despachar(GSource* fonte, GSourceFunc, gpointer);
    // GLib calls this when the last reference to the source is dropped, whether or not it was ever
    // dispatched.
    static void finalizar(GSource* fonte) {
        delete reinterpret_cast<FonteRedesenho*>(fonte)->tentativa;
    }
    // Returns a reference the caller must release; the main context holds its own. The source
    // starts without a ready time, so it stays quiet until quadro_aplicado sets one.
    static GSource* criar(const std::shared_ptr<Tentativa>& t) {
        // Static because GLib keeps the pointer for the life of the source. With no prepare or
        // check function, the ready time alone decides when it is dispatched.
        static GSourceFuncs funcoes = {nullptr, nullptr, despachar, finalizar, nullptr, nullptr};
        GSource* fonte = g_source_new(&funcoes, sizeof(FonteRedesenho));
        reinterpret_cast<FonteRedesenho*>(fonte)->tentativa = new std::weak_ptr<Tentativa>(t);
        // A null context is the default one, which gtk_main runs, so the dispatch lands on the GTK
        // thread whichever thread creates the source.
        g_source_attach(fonte, nullptr);
        return fonte;
    }
};

// Holds both windows, the saved choices and the current attempt. Its methods run on the GTK thread
// and its own fields need no lock; what other threads touch lives in Tentativa.
class Aplicativo {
  public:
    explicit Aplicativo(const OpcoesJanela& opcoes);
    ~Aplicativo();
    void redesenhar(Tentativa& t);
    // On the frame clock's update phase: the rectangles gathered since the last one, as one
    // region invalidated once.
    void invalidar_pendentes();
    void invalidar_pendentes_de(Tentativa& t);
    void evento(const std::shared_ptr<Tentativa>& t, const std::string& linha);
    void mensagem(const std::shared_ptr<Tentativa>& t, const std::string& linha);
    void terminou(const std::shared_ptr<Tentativa>& t, bool conectou);

  private:
    // Connect window.
    void criar_janela_conectar(const OpcoesJanela& opcoes);
    void aplicar_modo_de_conexao();
    void focar_primeiro_vazio();
    bool conectar_por_id_digitado(const std::shared_ptr<Tentativa>& t);
    void conectar();
    void cancelar();
    void mostrar_espera(bool esperando);
    // Session window.
    void abrir_sessao(const std::shared_ptr<Tentativa>& t);
    void fechar_sessao();
    void encerrar_sessao();
    void aplicar_modo_de_escala();
    Geometria geometria() const;
    void agir(Acao a);
    void apontar(double x, double y);
    void soltar_tudo();
    void enviar_tecla(uint16_t hid, bool pressionada);
    void tecla_de_texto(uint16_t hid, bool pressionada);
    void enviar_arquivos();
    void enviar_combinacao(std::vector<int64_t> teclas);
    void capturar_teclado(bool capturar);
    void atualizar_situacao();
    void atualizar_transferencias();

    void ligar_relogio_de_quadros();
    void desligar_relogio_de_quadros();
    void ajustar_sincronia_de_quadros();
    void preparar_superficie(SessaoVisitante* s);
    void soltar_superficie();
    static gboolean ao_desenhar(GtkWidget* w, cairo_t* cr, Aplicativo* app);
    static gboolean ao_mover(GtkWidget* w, GdkEventMotion* e, Aplicativo* app);
    static gboolean ao_botao(GtkWidget* w, GdkEventButton* e, Aplicativo* app);
    static gboolean ao_rolar(GtkWidget* w, GdkEventScroll* e, Aplicativo* app);
    static gboolean ao_tecla(GtkWidget* w, GdkEventKey* e, Aplicativo* app);
    static gboolean ao_perder_foco(GtkWidget* w, GdkEventFocus* e, Aplicativo* app);
    static gboolean ao_ganhar_foco(GtkWidget* w, GdkEventFocus* e, Aplicativo* app);
    static void ao_texto(GtkIMContext* im, gchar* texto, Aplicativo* app);
    static void ao_soltar_arquivos(GtkWidget* w, GdkDragContext* c, gint x, gint y,
                                   GtkSelectionData* dados, guint info, guint tempo,
                                   Aplicativo* app);

    EnderecosRecentes recentes_;
    EnderecosRecentes ids_recentes_;
    // The server, the user name and the way in that were last used, written back to disk when one
    // of them changes. The account's password is not put here.
    PreferenciasEncontro preferencias_;
    // Its address goes into each attempt's transfer configuration, so it has to stay in place for
    // as long as a session may use it.
    base::Auditoria auditoria_;
    std::filesystem::path pasta_recebidos_;

    GtkWidget* janela_conectar_ = nullptr;
    GtkWidget* opcao_endereco_ = nullptr;  // "Conectar por": address or ID
    GtkWidget* opcao_id_ = nullptr;
    GtkWidget* campo_endereco_ = nullptr;  // GtkComboBoxText with an entry
    GtkWidget* campo_id_ = nullptr;        // GtkComboBoxText with an entry
    GtkWidget* campo_servidor_ = nullptr;
    GtkWidget* campo_usuario_ = nullptr;
    GtkWidget* campo_senha_servidor_ = nullptr;
    std::vector<GtkWidget*> linhas_endereco_;  // captions and fields of each way in
    std::vector<GtkWidget*> linhas_id_;
    // Follows the opcao_id_ toggle; conectar and the layout of the form read this, not the button.
    bool por_id_ = false;
    GtkWidget* campo_senha_ = nullptr;
    GtkWidget* chave_fixa_ = nullptr;
    GtkWidget* campo_nome_ = nullptr;
    GtkWidget* botao_conectar_ = nullptr;
    GtkWidget* formulario_ = nullptr;
    GtkWidget* caixa_espera_ = nullptr;
    GtkWidget* rotulo_situacao_ = nullptr;

    GtkWidget* janela_sessao_ = nullptr;
    GtkWidget* rolagem_ = nullptr;
    GtkWidget* tela_ = nullptr;
    GtkWidget* botao_ajustar_ = nullptr;
    GtkWidget* botao_tela_cheia_ = nullptr;
    GtkWidget* botao_capturar_ = nullptr;
    GtkWidget* botao_texto_ = nullptr;
    GtkWidget* painel_transferencias_ = nullptr;
    GtkWidget* lista_transferencias_ = nullptr;
    GtkWidget* linha_situacao_ = nullptr;
    // Created with the session window and released with it; null in between, which the focus
    // handlers test.
    GtkIMContext* metodo_entrada_ = nullptr;
    // The GLib id of the half-second timer, 0 when there is none.
    guint relogio_ = 0;
    // The session window's frame clock: changed rectangles wait for its next update phase,
    // so however many frames arrive between two ticks, the view is invalidated once.
    GdkFrameClock* relogio_quadros_ = nullptr;
    gulong ao_atualizar_ = 0;
    GObject* tela_x_ = nullptr;  // the X screen whose window manager may change
    gulong ao_mudar_gerenciador_ = 0;
    // Reused from tick to tick: the view's part to paint again.
    cairo_region_t* regiao_pendente_ = cairo_region_create();
    std::vector<RetanguloTela> retangulos_;  // swapped with the attempt's, never freed

    // Pointers borrowed from the session window, which owns the widgets. They are dead once it is
    // destroyed, so fechar_sessao clears the map that holds them.
    struct LinhaTransferencia {
        GtkWidget* caixa;
        GtkWidget* rotulo;
        GtkWidget* barra;
        GtkWidget* detalhe;
        GtkWidget* cancelar;
        GtkWidget* abrir;
    };
    // Keyed by direction (1 sent, 0 received) and then by transfer id, so a sent 3 and a received
    // 3 get a row each.
    std::map<std::pair<uint32_t, uint32_t>, LinhaTransferencia> linhas_;

    // The attempt in progress, null while the form is free to start one. Late idle calls compare
    // their own attempt with it and stop when they differ.
    std::shared_ptr<Tentativa> atual_;
    // The remote screen's memory, made for the session window's display: on X11 with MIT-SHM
    // the display server reads it where it is, so the session decodes tiles straight into
    // what is painted and a paint copies nothing. Held by the session's screen while
    // sessao_superficie_ draws into it.
    cairo_surface_t* superficie_ = nullptr;
    SessaoVisitante* sessao_superficie_ = nullptr;
    std::pair<int, int> tamanho_sem_superficie_{0, 0};  // not to retry a size that failed
    // Like modo_texto_, this is not reset when a session closes, so the next session window opens
    // with the same choice.
    bool ajustar_ = true;
    bool modo_texto_ = false;
    // Whether the grab is held right now. The toolbar button shows what the user wants instead,
    // and stays down while another window has the focus.
    bool teclado_capturado_ = false;
    std::set<uint16_t> teclas_enviadas_;      // pressed on the remote side
    std::set<uint16_t> modificadores_texto_;  // Shift/AltGr held here, not yet sent
    // Buttons whose press was sent and whose release was not yet; ao_botao and soltar_tudo send
    // releases from this set.
    std::set<int64_t> botoes_enviados_;
    RodaSuave roda_;
    // The last remote point sent, empty at the start of a session; it keeps the same position from
    // being sent twice in a row.
    std::optional<std::pair<int, int>> ultimo_ponto_;
    // The counters at the previous tick, taken at anterior_us_; the rates shown are the difference
    // from them.
    EstatisticasSessao anterior_;
    int64_t anterior_us_ = 0;
};

gboolean FonteRedesenho::despachar(GSource* fonte, GSourceFunc, gpointer) {
    // Cleared before redesenhar. Left set, the source would fire again without pause; cleared
    // afterwards, it could wipe the wake of a frame that arrives meanwhile, and with agendado
    // still true no later frame would ask again.
    g_source_set_ready_time(fonte, -1);
    // The lock fails when the attempt is already going away; then there is nothing left to redraw.
    if (auto t = reinterpret_cast<FonteRedesenho*>(fonte)->tentativa->lock())
        t->app->redesenhar(*t);
    // Keeps the source attached, so the next frame only has to set its ready time again.
    return G_SOURCE_CONTINUE;
}

// Runs on the thread that applied the frame, so it touches no widget: it notes what changed and
// wakes the GTK thread at most once until that note is taken.
void Tentativa::quadro_aplicado(const Tela& tela) {
    std::lock_guard trava(mutex_desenho);
    // The first frame comes through here too, since the noted size starts at 0 by 0. Old
    // rectangles mean nothing at a new size, so the whole view is redrawn.
    if (tela.largura() != largura || tela.altura() != altura) {
        largura = tela.largura();
        altura = tela.altura();
        tudo = true;
    }
    if (!tudo) {
        // 500 rectangles waiting and 20 new ones make 520, over the limit: the whole view is then
        // redrawn. The 500 stay in the vector, and invalidar_pendentes_de ignores them when tudo
        // is set.
        if (pendentes.size() + tela.alterados().size() > 512)
            tudo = true;
        else
            pendentes.insert(pendentes.end(), tela.alterados().begin(), tela.alterados().end());
    }
    if (!agendado) {
        agendado = true;
        // Created here and not in a constructor, because shared_from_this works only once a
        // shared_ptr owns the attempt.
        if (fonte_redesenho == nullptr)
            fonte_redesenho = FonteRedesenho::criar(shared_from_this());
        // Time 0 is already past, so the source is ready at once. GLib allows this call from
        // another thread and wakes the main loop for it.
        g_source_set_ready_time(fonte_redesenho, 0);
    }
}

// The lists and preferences are read in the initialisers because criar_janela_conectar fills the
// fields from them.
Aplicativo::Aplicativo(const OpcoesJanela& opcoes)
    : recentes_(arquivo_enderecos_recentes()),
      ids_recentes_(arquivo_ids_recentes()),
      preferencias_(ler_preferencias_encontro(arquivo_preferencias_encontro())),
      auditoria_(pasta_auditoria_visitante()),
      pasta_recebidos_(base::pasta_recebidos()) {
    criar_janela_conectar(opcoes);
}

// Stops an attempt still in progress and waits for its thread, which may be connecting or inside
// the session. The flag is set before sessao is read: if the session is not published yet, the
// thread finds the flag right after publishing it.
Aplicativo::~Aplicativo() {
    if (atual_) {
        atual_->cancelada = true;
        atual_->parada.request_stop();
        if (SessaoVisitante* s = atual_->sessao.load())
            s->interromper();
        if (atual_->thread.joinable())
            atual_->thread.join();
    }
    // After the join, when the session no longer runs, and while atual_ is still set, because
    // soltar_superficie checks the surface's session against it.
    soltar_superficie();
    desligar_relogio_de_quadros();
    if (relogio_ != 0)
        g_source_remove(relogio_);
    if (metodo_entrada_ != nullptr)
        g_object_unref(metodo_entrada_);
    cairo_region_destroy(regiao_pendente_);
}

// Builds the form once; later attempts hide and show the same window. A value given in opcoes wins
// over a saved preference, which in turn fills the field when nothing was given.
void Aplicativo::criar_janela_conectar(const OpcoesJanela& opcoes) {
    janela_conectar_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(janela_conectar_), TITULO_CONECTAR);
    gtk_window_set_resizable(GTK_WINDOW(janela_conectar_), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(janela_conectar_), 18);
    g_signal_connect(janela_conectar_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, Aplicativo*) -> gboolean {
                         // Leaves gtk_main; the cleanup is done by the destructor. Returning TRUE
                         // keeps GTK from destroying the window, whose widgets are still referred
                         // to.
                         gtk_main_quit();
                         return TRUE;
                     }),
                     this);

    GtkWidget* caixa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_add(GTK_CONTAINER(janela_conectar_), caixa);
    GtkWidget* titulo = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(titulo),
                         "<span size='large' weight='bold'>Conectar a um computador</span>");
    gtk_widget_set_halign(titulo, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(caixa), titulo, FALSE, FALSE, 0);

    formulario_ = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(formulario_), 8);
    gtk_grid_set_column_spacing(GTK_GRID(formulario_), 12);
    gtk_box_pack_start(GTK_BOX(caixa), formulario_, FALSE, FALSE, 0);
    // Puts a caption and its field in one row. The mnemonic link ties the two together for
    // assistive technology, and the caption is returned so that a row can be hidden whole.
    auto rotulo = [&](const char* texto, GtkWidget* campo, int linha) {
        GtkWidget* r = gtk_label_new(texto);
        gtk_widget_set_halign(r, GTK_ALIGN_END);
        gtk_label_set_mnemonic_widget(GTK_LABEL(r), campo);
        gtk_grid_attach(GTK_GRID(formulario_), r, 0, linha, 1, 1);
        gtk_grid_attach(GTK_GRID(formulario_), campo, 1, linha, 1, 1);
        gtk_widget_set_hexpand(campo, TRUE);
        return r;
    };
    // A combo with a typed entry. It starts with dado when one was given, otherwise with the first
    // of the list, the newest, so a repeated connection needs little typing.
    auto recentes = [&](const EnderecosRecentes& lista, const char* nome, const char* dica,
                        const std::string& dado) {
        GtkWidget* combo = gtk_combo_box_text_new_with_entry();
        for (const std::string& e : lista.lista())
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), e.c_str());
        GtkWidget* entrada = gtk_bin_get_child(GTK_BIN(combo));
        gtk_entry_set_placeholder_text(GTK_ENTRY(entrada), dica);
        // Enter in the field presses the window's default button, which is botao_conectar_.
        gtk_entry_set_activates_default(GTK_ENTRY(entrada), TRUE);
        gtk_entry_set_width_chars(GTK_ENTRY(entrada), 28);
        if (!dado.empty())
            gtk_entry_set_text(GTK_ENTRY(entrada), dado.c_str());
        else if (!lista.lista().empty())
            gtk_entry_set_text(GTK_ENTRY(entrada), lista.lista().front().c_str());
        nomear(combo, nome);
        // The entry inside gets the name as well, because it and not the combo around it receives
        // the focus.
        nomear(entrada, nome);
        return combo;
    };
    // Makes a plain entry. A secret one shows no characters and tells input methods that it holds
    // a password, so they can treat it as one.
    auto campo = [&](const char* nome, const char* dica, bool secreto) {
        GtkWidget* e = gtk_entry_new();
        if (secreto) {
            gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
            gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_PASSWORD);
        }
        if (dica != nullptr)
            gtk_entry_set_placeholder_text(GTK_ENTRY(e), dica);
        gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
        nomear(e, nome);
        return e;
    };

    // The two ways in, as a pair of linked toggles: straight to the computer's address, or
    // through the rendezvous server by the ID the user reads out.
    GtkWidget* modos = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(modos), GTK_STYLE_CLASS_LINKED);
    gtk_widget_set_halign(modos, GTK_ALIGN_START);
    opcao_endereco_ = gtk_radio_button_new_with_label(nullptr, "Endereço");
    opcao_id_ =
        gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(opcao_endereco_), "ID");
    for (GtkWidget* o : {opcao_endereco_, opcao_id_}) {
        // Draws the radio buttons as ordinary push buttons without the round mark; they still
        // exclude each other.
        gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(o), FALSE);
        gtk_box_pack_start(GTK_BOX(modos), o, FALSE, FALSE, 0);
    }
    nomear(opcao_endereco_, "Conectar por endereço");
    nomear(opcao_id_, "Conectar por ID");
    // An ID or a server among the options selects the way by ID. An address alone selects the
    // address even if the last connection was by ID, and with none of the three the saved
    // preference decides.
    por_id_ = !opcoes.id.empty() || !opcoes.servidor.empty() ||
              (opcoes.endereco.empty() && preferencias_.por_id);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(por_id_ ? opcao_id_ : opcao_endereco_), TRUE);
    // Connected after the initial choice is set, because the handler focuses fields that are
    // created further down. Watching one button of the pair is enough, since a change of either
    // toggles both.
    g_signal_connect(opcao_id_, "toggled", G_CALLBACK(+[](GtkToggleButton* b, Aplicativo* a) {
                         a->por_id_ = gtk_toggle_button_get_active(b);
                         a->aplicar_modo_de_conexao();
                         a->focar_primeiro_vazio();
                     }),
                     this);
    rotulo("Conectar por", modos, 0);
    // Undoes the expansion that rotulo gives to every field, so the pair of buttons keeps its
    // natural width.
    gtk_widget_set_hexpand(modos, FALSE);

    campo_endereco_ =
        recentes(recentes_, "Endereço", "computador ou computador:porta", opcoes.endereco);
    linhas_endereco_ = {rotulo("Endereço", campo_endereco_, 1), campo_endereco_};

    std::string id_dado;
    // A valid ID is shown grouped, 123456789 as "123 456 789". An invalid one is put in the field
    // as it came, so that the user can see and correct it.
    if (auto id = id_digitado(opcoes.id))
        id_dado = servidor::formatar_id(*id);
    else
        id_dado = opcoes.id;
    campo_id_ = recentes(ids_recentes_, "ID do computador", "os nove números", id_dado);
    campo_servidor_ = campo("Servidor de encontro", "wss://servidor:8443", false);
    const std::string& servidor =
        !opcoes.servidor.empty() ? opcoes.servidor : preferencias_.servidor;
    gtk_entry_set_text(GTK_ENTRY(campo_servidor_), servidor.c_str());
    campo_usuario_ = campo("Usuário do servidor", nullptr, false);
    gtk_entry_set_max_length(GTK_ENTRY(campo_usuario_), TAMANHO_MAXIMO_CONTA);
    gtk_entry_set_text(GTK_ENTRY(campo_usuario_), preferencias_.usuario.c_str());
    campo_senha_servidor_ = campo("Senha do servidor", "a senha da sua conta", true);
    gtk_entry_set_max_length(GTK_ENTRY(campo_senha_servidor_), TAMANHO_MAXIMO_CONTA);
    // Rows 2 to 5; the address has row 1 and the session password row 6. A hidden row takes no
    // height in the grid, so either way in looks like one compact form.
    linhas_id_ = {rotulo("ID do computador", campo_id_, 2),
                  campo_id_,
                  rotulo("Servidor de encontro", campo_servidor_, 3),
                  campo_servidor_,
                  rotulo("Usuário do servidor", campo_usuario_, 4),
                  campo_usuario_,
                  rotulo("Senha do servidor", campo_senha_servidor_, 5),
                  campo_senha_servidor_};

    campo_senha_ = campo("Senha", "os seis números", true);
    rotulo("Senha", campo_senha_, 6);

    chave_fixa_ = gtk_switch_new();
    gtk_widget_set_halign(chave_fixa_, GTK_ALIGN_START);
    nomear(chave_fixa_, "Senha fixa (acesso não supervisionado)");
    rotulo("Senha fixa (acesso não supervisionado)", chave_fixa_, 7);
    gtk_widget_set_hexpand(chave_fixa_, FALSE);

    campo_nome_ = gtk_entry_new();
    char nome[256] = {};
    // One byte less than the buffer, which starts zeroed, so a name cut at 255 bytes still ends in
    // a terminator. A failure or an empty name gives a generic one instead.
    if (gethostname(nome, sizeof nome - 1) != 0 || nome[0] == '\0')
        std::snprintf(nome, sizeof nome, "Técnico");
    gtk_entry_set_text(GTK_ENTRY(campo_nome_), nome);
    // Set after the text, since GTK then cuts a text that is already too long. This counts
    // characters; conectar applies the same number in bytes, because an accented letter takes two
    // in UTF-8.
    gtk_entry_set_max_length(GTK_ENTRY(campo_nome_), codec::TAMANHO_CAMPO_NOME_PEDIDO - 1);
    gtk_entry_set_activates_default(GTK_ENTRY(campo_nome_), TRUE);
    nomear(campo_nome_, "Nome do técnico");
    rotulo("Nome do técnico", campo_nome_, 8);

    rotulo_situacao_ = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(rotulo_situacao_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(rotulo_situacao_), 48);
    gtk_label_set_xalign(GTK_LABEL(rotulo_situacao_), 0);
    gtk_box_pack_start(GTK_BOX(caixa), rotulo_situacao_, FALSE, FALSE, 0);

    caixa_espera_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* giro = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(giro));
    gtk_box_pack_start(GTK_BOX(caixa_espera_), giro, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(caixa_espera_), gtk_label_new(TEXTO_AGUARDANDO), FALSE, FALSE, 0);
    GtkWidget* botao_cancelar = gtk_button_new_with_label("Cancelar");
    g_signal_connect_swapped(botao_cancelar, "clicked",
                             G_CALLBACK(+[](Aplicativo* a) { a->cancelar(); }), this);
    gtk_box_pack_end(GTK_BOX(caixa_espera_), botao_cancelar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(caixa), caixa_espera_, FALSE, FALSE, 0);

    GtkWidget* botoes = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(botoes), GTK_BUTTONBOX_END);
    botao_conectar_ = gtk_button_new_with_label("Conectar");
    // gtk_widget_grab_default below requires this flag; without it Enter in the fields would not
    // reach the button.
    gtk_widget_set_can_default(botao_conectar_, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(botao_conectar_),
                                GTK_STYLE_CLASS_SUGGESTED_ACTION);
    g_signal_connect_swapped(botao_conectar_, "clicked",
                             G_CALLBACK(+[](Aplicativo* a) { a->conectar(); }), this);
    gtk_container_add(GTK_CONTAINER(botoes), botao_conectar_);
    gtk_box_pack_start(GTK_BOX(caixa), botoes, FALSE, FALSE, 0);

    gtk_widget_show_all(janela_conectar_);
    // The hiding comes after gtk_widget_show_all, which would have shown these again; the same
    // goes for the rows of the way in not chosen.
    gtk_widget_hide(caixa_espera_);
    gtk_widget_hide(rotulo_situacao_);
    aplicar_modo_de_conexao();
    gtk_widget_grab_default(botao_conectar_);
    focar_primeiro_vazio();
}

// Hides the rows of the other way in. Their text stays, so switching back and forth loses nothing
// that was typed.
void Aplicativo::aplicar_modo_de_conexao() {
    for (GtkWidget* w : linhas_endereco_)
        gtk_widget_set_visible(w, !por_id_);
    for (GtkWidget* w : linhas_id_)
        gtk_widget_set_visible(w, por_id_);
}

// The first field of the way in that still needs typing, the session password last.
void Aplicativo::focar_primeiro_vazio() {
    // The combos are containers with the entry as their child, while the plain fields are entries
    // themselves; both kinds go through the same test.
    auto vazio = [](GtkWidget* w) {
        if (GTK_IS_BIN(w))
            w = gtk_bin_get_child(GTK_BIN(w));
        return gtk_entry_get_text_length(GTK_ENTRY(w)) == 0;
    };
    std::vector<GtkWidget*> campos;
    if (por_id_)
        campos = {campo_id_, campo_servidor_, campo_usuario_, campo_senha_servidor_};
    else
        campos = {campo_endereco_};
    for (GtkWidget* c : campos) {
        if (vazio(c)) {
            gtk_widget_grab_focus(GTK_IS_BIN(c) ? gtk_bin_get_child(GTK_BIN(c)) : c);
            return;
        }
    }
    gtk_widget_grab_focus(campo_senha_);
}

// Switches between the form and the waiting row. Starting to wait also hides the last message;
// ending it shows none, so terminou sets the new text itself.
void Aplicativo::mostrar_espera(bool esperando) {
    gtk_widget_set_sensitive(formulario_, !esperando);
    gtk_widget_set_sensitive(botao_conectar_, !esperando);
    gtk_widget_set_visible(caixa_espera_, esperando);
    if (esperando)
        gtk_widget_hide(rotulo_situacao_);
}

// Checks the form, moves the passwords out of the fields, prepares the attempt and starts its
// thread. What can be refused is refused before atual_ is set, so a return on the way leaves the
// form usable and drops the half-filled attempt.
void Aplicativo::conectar() {
    // A second click or Enter while an attempt is current does nothing; terminou clears atual_ and
    // makes the form usable again.
    if (atual_)
        return;
    auto avisar = [&](const std::string& texto) {
        gtk_label_set_text(GTK_LABEL(rotulo_situacao_), texto.c_str());
        gtk_widget_show(rotulo_situacao_);
    };
    auto t = std::make_shared<Tentativa>();
    std::string endereco;
    if (por_id_) {
        if (!conectar_por_id_digitado(t))
            return;
        endereco = t->endereco;
    } else {
        GtkWidget* entrada = gtk_bin_get_child(GTK_BIN(campo_endereco_));
        endereco = limpo(gtk_entry_get_text(GTK_ENTRY(entrada)));
        std::string erro;
        // interpretar_destino writes the reason into erro when it cannot read the address, and
        // that reason is shown after the fixed words.
        std::optional<Destino> destino = interpretar_destino(endereco, erro);
        if (!destino) {
            avisar("Endereço inválido: " + erro);
            return;
        }
        t->destino = *destino;
        t->endereco = endereco;
    }
    const bool fixa = gtk_switch_get_active(GTK_SWITCH(chave_fixa_));
    {
        // The entry's own buffer is wiped below; the copy lives in a Segredo.
        std::string senha = senha_digitada(gtk_entry_get_text(GTK_ENTRY(campo_senha_)), fixa);
        if (senha.empty()) {
            avisar("Digite a senha que aparece na janela do usuário.");
            return;
        }
        // The local string still holds the password after this, so its bytes are zeroed
        // explicitly. The compiler may drop a plain memset on a string about to be destroyed, but
        // not sodium_memzero.
        t->config.senha.definir(senha);
        sodium_memzero(senha.data(), senha.size());
    }
    // Emptied only when the password was accepted; after an earlier return the text is still there
    // to correct.
    gtk_entry_set_text(GTK_ENTRY(campo_senha_), "");
    if (t->por_id) {
        // Read only now that nothing can stop the attempt: the field is emptied at once.
        t->credenciais = std::make_unique<servidor::CredenciaisTecnico>();
        // Read and cleaned just as conectar_por_id_digitado did, so the name sent is the one that
        // was checked and saved.
        t->credenciais->usuario =
            limpo(gtk_entry_get_text(GTK_ENTRY(campo_usuario_)), TAMANHO_MAXIMO_CONTA);
        t->credenciais->senha.assign(gtk_entry_get_text(GTK_ENTRY(campo_senha_servidor_)));
        gtk_entry_set_text(GTK_ENTRY(campo_senha_servidor_), "");
    }
    t->app = this;
    t->config.senha_fixa = fixa;
    t->config.nome_computador =
        limpo(gtk_entry_get_text(GTK_ENTRY(campo_nome_)), codec::TAMANHO_CAMPO_NOME_PEDIDO - 1);
    // A bare pointer, as the attempt owns the configuration and the session: a shared one would
    // have the attempt keep itself alive.
    t->config.observador = t.get();
    // The user may take a minute to answer; the window waits as long as the agent does.
    t->config.limite_resposta = std::chrono::seconds(90);
    transferencias::criar_pasta_recebidos(pasta_recebidos_);
    // The LL makes the product 64 bits wide: 2048 times 1048576 is 2147483648, one more than a
    // 32-bit int can hold.
    t->config.transferencias = fabrica_transferencias(ConfigTransferenciasVisitante{
        2048LL * 1048576, pasta_recebidos_, &auditoria_, t->config.nome_computador,
        t->por_id ? t->endereco : t->destino.host});
    // Weak because the attempt owns saida, which owns these callbacks; a shared_ptr captured in
    // them would form a cycle.
    std::weak_ptr<Tentativa> fraca = t;
    // The first callback feeds evento and the second mensagem. Each takes a strong reference for
    // the idle call it posts, so the attempt lives at least until that call has run on the GTK
    // thread.
    t->saida = std::make_unique<Saida>(
        [fraca](const std::string& l) {
            if (auto viva = fraca.lock())
                na_thread_gtk([viva, l] { viva->app->evento(viva, l); });
        },
        [fraca](const std::string& l) {
            if (auto viva = fraca.lock())
                na_thread_gtk([viva, l] { viva->app->mensagem(viva, l); });
        });
    EnderecosRecentes& lista = t->por_id ? ids_recentes_ : recentes_;
    // Failing to store the list only logs a warning; the connection goes ahead.
    if (!lista.adicionar(endereco))
        g_warning("não foi possível gravar os endereços recentes");
    recarregar_recentes(t->por_id ? campo_id_ : campo_endereco_, lista);
    // By ID, conectar_por_id_digitado may have stored this choice already together with a new
    // server or user; then the two are equal here and the file is not written again.
    if (preferencias_.por_id != t->por_id) {
        preferencias_.por_id = t->por_id;
        if (!gravar_preferencias_encontro(arquivo_preferencias_encontro(), preferencias_))
            g_warning("não foi possível gravar o servidor de encontro");
    }
    // Set before the thread starts, so that no callback of this attempt can find another value in
    // atual_ and be dropped.
    atual_ = t;
    mostrar_espera(true);
    // The lambda holds the attempt, which therefore lives as long as the thread does. Everything
    // that blocks, from connecting to the whole session, happens in here, away from the GTK
    // thread.
    t->thread = std::thread([t] {
        if (t->por_id) {
            servidor::EntradaTecnico entrada = conectar_por_id(
                t->servidor, t->id, *t->credenciais, LIMITE_ENCONTRO, t->parada.get_token());
            // Dropped as soon as the server has answered, before the session starts, so the
            // account's data is not held through a session that may last long.
            t->credenciais.reset();
            if (!entrada.conexao)
                t->frase_falha = frase_da_entrada(entrada, t->id);
            t->conexao = std::move(entrada.conexao);
        } else {
            // Waits at most ten seconds for the address to answer; the stop token lets cancelar
            // end the wait sooner.
            t->conexao = visitante::conectar(t->destino, std::chrono::seconds(10), t->erro_conexao,
                                             t->parada.get_token());
        }
        // A connection that succeeded after the user gave up starts no session. The value is kept
        // in conectou because cancelada may still change later.
        const bool conectou = t->conexao != nullptr && !t->cancelada;
        if (conectou) {
            t->sessao_dona = std::make_unique<SessaoVisitante>(*t->conexao, t->config, *t->saida);
            // Published before cancelada is tested again. A cancelar that ran earlier found sessao
            // null and could only set the flag, which the next test sees; one that runs later
            // finds the session and interrupts it itself.
            t->sessao = t->sessao_dona.get();
            if (t->cancelada)
                t->sessao_dona->interromper();
            // Blocks until the session is over, whichever side ended it.
            t->sessao_dona->executar();
        }
        // The thread's last act, so the join in terminou hardly waits. conectou tells terminou
        // whether there is a session to ask for its end.
        na_thread_gtk([t, conectou] { t->app->terminou(t, conectou); });
    });
}

// The fields of the way in by ID, checked; false (with the reason shown) when one is wrong.
// The account's password is not read here.
bool Aplicativo::conectar_por_id_digitado(const std::shared_ptr<Tentativa>& t) {
    // Shows the reason and returns false, so that each check below can refuse in one statement.
    auto avisar = [&](const std::string& texto) {
        gtk_label_set_text(GTK_LABEL(rotulo_situacao_), texto.c_str());
        gtk_widget_show(rotulo_situacao_);
        return false;
    };
    GtkWidget* entrada_id = gtk_bin_get_child(GTK_BIN(campo_id_));
    const std::optional<std::string> id = id_digitado(gtk_entry_get_text(GTK_ENTRY(entrada_id)));
    if (!id)
        return avisar("ID inválido: são os nove números que aparecem na janela do usuário.");
    std::string erro;
    const std::optional<std::string> servidor =
        servidor_digitado(gtk_entry_get_text(GTK_ENTRY(campo_servidor_)), erro);
    if (!servidor)
        return avisar("Servidor de encontro inválido: " + erro + ".");
    const std::string usuario =
        limpo(gtk_entry_get_text(GTK_ENTRY(campo_usuario_)), TAMANHO_MAXIMO_CONTA);
    if (usuario.empty())
        return avisar("Digite o seu usuário do servidor de encontro.");
    if (gtk_entry_get_text_length(GTK_ENTRY(campo_senha_servidor_)) == 0)
        return avisar("Digite a senha da sua conta no servidor de encontro.");
    // The attempt is filled in only after every check has passed; up to here a refusal has changed
    // nothing but the message.
    t->por_id = true;
    t->id = *id;
    t->servidor = *servidor;
    t->endereco = servidor::formatar_id(*id);
    // The fields now show the ID grouped and the server as servidor_digitado returned it, the same
    // forms that are used and stored.
    gtk_entry_set_text(GTK_ENTRY(entrada_id), t->endereco.c_str());
    gtk_entry_set_text(GTK_ENTRY(campo_servidor_), servidor->c_str());
    // Written only when something differs. por_id goes along in the same write, which spares
    // conectar a second one.
    if (preferencias_.servidor != *servidor || preferencias_.usuario != usuario) {
        preferencias_.servidor = *servidor;
        preferencias_.usuario = usuario;
        preferencias_.por_id = true;
        if (!gravar_preferencias_encontro(arquivo_preferencias_encontro(), preferencias_))
            g_warning("não foi possível gravar o servidor de encontro");
    }
    return true;
}

// Works at any stage: the stop token ends a connection in progress and interromper a running
// session. The form is not touched here; it comes back when the thread ends and terminou runs.
void Aplicativo::cancelar() {
    if (!atual_)
        return;
    // The flag goes first and sessao is read after it, the reverse of the attempt's thread, which
    // publishes sessao and then reads the flag. Whichever side comes second sees the other, so no
    // cancellation is lost.
    atual_->cancelada = true;
    atual_->parada.request_stop();
    if (SessaoVisitante* s = atual_->sessao.load())
        s->interromper();
}

// Opens the session window on the first line that begins with "TELA "; other lines are ignored. A
// line that arrives after a cancellation opens nothing, so no window flashes up on the way out.
void Aplicativo::evento(const std::shared_ptr<Tentativa>& t, const std::string& linha) {
    if (t != atual_)
        return;
    if (linha.rfind("TELA ", 0) == 0 && janela_sessao_ == nullptr && !t->cancelada)
        abrir_sessao(t);
}

// Shows a message in the status line of the session window; without that window there is nowhere
// to put it and it is dropped.
void Aplicativo::mensagem(const std::shared_ptr<Tentativa>& t, const std::string& linha) {
    if (t != atual_ || linha_situacao_ == nullptr)
        return;
    // Failures of the technician's own requests (a file that cannot be sent...).
    gtk_label_set_text(GTK_LABEL(linha_situacao_), limpo(linha).c_str());
}

// The single end of an attempt, failed, cancelled or finished. It joins the thread first, even for
// an attempt no longer current, because destroying a joinable std::thread terminates the program
// and the strings read below were written by that thread.
void Aplicativo::terminou(const std::shared_ptr<Tentativa>& t, bool conectou) {
    if (t->thread.joinable())
        t->thread.join();
    if (t != atual_)
        return;
    // Without a session, a cancellation is named before a server's refusal, and that before a
    // plain connection error. Once the session window has been open, the reason comes from the
    // session itself, even if cancelada is set.
    std::string frase;
    if (!conectou)
        frase = t->cancelada ? "Conexão cancelada."
                : !t->frase_falha.empty()
                    ? t->frase_falha
                    : "Não foi possível conectar: " + limpo(t->erro_conexao) + ".";
    else if (t->cancelada && janela_sessao_ == nullptr)
        frase = "Conexão cancelada.";
    else
        frase = frase_do_fim(t->sessao.load()->fim());
    // Before atual_ is cleared: closing hands the shared surface back to the session, which it
    // finds through atual_.
    fechar_sessao();
    atual_.reset();
    mostrar_espera(false);
    gtk_label_set_text(GTK_LABEL(rotulo_situacao_), frase.c_str());
    gtk_widget_show(rotulo_situacao_);
    gtk_window_present(GTK_WINDOW(janela_conectar_));
    focar_primeiro_vazio();
}

// Builds the session window from scratch for each session; fechar_sessao destroys it. Called by
// evento, on the GTK thread, while the attempt's thread is inside the session.
void Aplicativo::abrir_sessao(const std::shared_ptr<Tentativa>& t) {
    janela_sessao_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string titulo = "KIV Dazovo — Sessão com " + t->endereco;
    gtk_window_set_title(GTK_WINDOW(janela_sessao_), titulo.c_str());
    // Used when no primary monitor is known. The window takes four fifths of the work area, 1536
    // by 832 out of 1920 by 1040, but not less than 640 by 480.
    GdkRectangle area{0, 0, 1280, 800};
    if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default()))
        gdk_monitor_get_workarea(m, &area);
    gtk_window_set_default_size(GTK_WINDOW(janela_sessao_), std::max(640, area.width * 4 / 5),
                                std::max(480, area.height * 4 / 5));
    g_signal_connect(janela_sessao_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, Aplicativo* a) -> gboolean {
                         // Closing the window only asks the session to end. TRUE keeps the window
                         // until terminou destroys it, so handlers that still run in between find
                         // their widgets.
                         a->encerrar_sessao();
                         return TRUE;
                     }),
                     this);
    // On the window and not on the drawing area, so ao_tecla sees Tab, arrows and shortcuts before
    // GTK uses them to move the focus.
    g_signal_connect(janela_sessao_, "key-press-event", G_CALLBACK(ao_tecla), this);
    g_signal_connect(janela_sessao_, "key-release-event", G_CALLBACK(ao_tecla), this);
    g_signal_connect(janela_sessao_, "focus-out-event", G_CALLBACK(ao_perder_foco), this);
    g_signal_connect(janela_sessao_, "focus-in-event", G_CALLBACK(ao_ganhar_foco), this);

    GtkWidget* caixa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(janela_sessao_), caixa);

    GtkWidget* barra = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(barra), 4);
    gtk_box_pack_start(GTK_BOX(caixa), barra, FALSE, FALSE, 0);
    auto botao = [&](const char* texto, GCallback f) {
        GtkWidget* b = gtk_button_new_with_label(texto);
        // A click on the toolbar leaves the focus on the remote screen, so typing goes on there;
        // the other toolbar buttons do the same.
        gtk_widget_set_focus_on_click(b, FALSE);
        g_signal_connect_swapped(b, "clicked", f, this);
        gtk_box_pack_start(GTK_BOX(barra), b, FALSE, FALSE, 0);
        return b;
    };
    // With an icon the button shows only it, its text as the tooltip and the accessible
    // name: the whole toolbar then fits in a 1024-pixel-wide screen.
    auto alternar = [&](const char* texto, bool ativo, GCallback f, const char* icone = nullptr) {
        GtkWidget* b = gtk_toggle_button_new();
        if (icone != nullptr) {
            gtk_button_set_image(GTK_BUTTON(b),
                                 gtk_image_new_from_icon_name(icone, GTK_ICON_SIZE_BUTTON));
            gtk_widget_set_tooltip_text(b, texto);
            nomear(b, texto);
        } else {
            gtk_button_set_label(GTK_BUTTON(b), texto);
        }
        gtk_widget_set_focus_on_click(b, FALSE);
        // Set before the signal is connected, so showing the initial state does not run the
        // callback as if the user had clicked.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), ativo);
        g_signal_connect(b, "toggled", f, this);
        gtk_box_pack_start(GTK_BOX(barra), b, FALSE, FALSE, 0);
        return b;
    };
    GtkWidget* encerrar =
        botao("Encerrar sessão", G_CALLBACK(+[](Aplicativo* a) { a->encerrar_sessao(); }));
    gtk_style_context_add_class(gtk_widget_get_style_context(encerrar),
                                GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    botao("Enviar arquivos", G_CALLBACK(+[](Aplicativo* a) { a->enviar_arquivos(); }));

    GtkWidget* menu = gtk_menu_new();
    struct Combinacao {
        const char* nome;
        std::vector<int64_t> teclas;
    };
    // USB HID usages, with the modifiers first: 224 is Ctrl, 226 Alt and 227 Super, so {224, 226,
    // 23} ends in the key T. Static because the menu items keep pointers into this table.
    static const Combinacao COMBINACOES[] = {
        {"Ctrl+Alt+T", {224, 226, 23}},
        {"Ctrl+Alt+Backspace", {224, 226, 42}},
        {"Super", {227}},
        {"Alt+F4", {226, 61}},
        {"Print", {70}},
        {"Ctrl+Alt+Delete", {224, 226, 76}},
    };
    for (const Combinacao& c : COMBINACOES) {
        GtkWidget* item = gtk_menu_item_new_with_label(c.nome);
        g_object_set_data(G_OBJECT(item), "combinacao", const_cast<Combinacao*>(&c));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, Aplicativo* a) {
                             auto* escolhida = static_cast<const Combinacao*>(
                                 g_object_get_data(G_OBJECT(i), "combinacao"));
                             a->enviar_combinacao(escolhida->teclas);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    GtkWidget* combinacoes = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(combinacoes), "Enviar combinação");
    gtk_widget_set_focus_on_click(combinacoes, FALSE);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(combinacoes), menu);
    gtk_box_pack_start(GTK_BOX(barra), combinacoes, FALSE, FALSE, 0);

    botao_ajustar_ =
        alternar("Ajustar à janela", ajustar_, G_CALLBACK(+[](GtkToggleButton* b, Aplicativo* a) {
                     a->ajustar_ = gtk_toggle_button_get_active(b);
                     a->aplicar_modo_de_escala();
                 }),
                 "zoom-fit-best-symbolic");
    botao_tela_cheia_ =
        alternar("Tela cheia", false, G_CALLBACK(+[](GtkToggleButton* b, Aplicativo* a) {
                     if (gtk_toggle_button_get_active(b))
                         gtk_window_fullscreen(GTK_WINDOW(a->janela_sessao_));
                     else
                         gtk_window_unfullscreen(GTK_WINDOW(a->janela_sessao_));
                 }),
                 "view-fullscreen-symbolic");
    botao_capturar_ =
        alternar("Capturar teclado", false, G_CALLBACK(+[](GtkToggleButton* b, Aplicativo* a) {
                     a->capturar_teclado(gtk_toggle_button_get_active(b));
                 }));
    botao_texto_ = alternar("Digitar como texto", modo_texto_,
                            G_CALLBACK(+[](GtkToggleButton* b, Aplicativo* a) {
                                // Keys are released before the mode changes, because in the other
                                // mode their releases may go to the input method and not reach the
                                // remote side. The reset then drops a composition left half done.
                                a->soltar_tudo();
                                a->modo_texto_ = gtk_toggle_button_get_active(b);
                                gtk_im_context_reset(a->metodo_entrada_);
                                gtk_widget_grab_focus(a->tela_);
                            }));

    rolagem_ = gtk_scrolled_window_new(nullptr, nullptr);
    // At 1:1 the scroll bars show how much of the remote screen is out of view.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(rolagem_), FALSE);
    gtk_box_pack_start(GTK_BOX(caixa), rolagem_, TRUE, TRUE, 0);
    tela_ = gtk_drawing_area_new();
    // A drawing area does not take the focus by default, and ao_tecla forwards keys only while
    // this one has it.
    gtk_widget_set_can_focus(tela_, TRUE);
    // A drawing area gets no pointer or scroll events unless it asks. With the smooth scroll mask,
    // ao_rolar may receive fractional movements instead of whole clicks.
    gtk_widget_add_events(tela_, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                     GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    nomear(tela_, "Tela remota");
    g_signal_connect(tela_, "draw", G_CALLBACK(ao_desenhar), this);
    g_signal_connect(tela_, "motion-notify-event", G_CALLBACK(ao_mover), this);
    // Coming in from the toolbar, the pointer's first place on the screen arrives as the
    // crossing alone.
    g_signal_connect(tela_, "enter-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, Aplicativo* a) -> gboolean {
                         a->apontar(e->x, e->y);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(tela_, "button-press-event", G_CALLBACK(ao_botao), this);
    g_signal_connect(tela_, "button-release-event", G_CALLBACK(ao_botao), this);
    g_signal_connect(tela_, "scroll-event", G_CALLBACK(ao_rolar), this);
    // When fitted, a new size changes the scale of the whole picture, so painting just the
    // uncovered strip would leave the rest at the old scale.
    g_signal_connect(
        tela_, "size-allocate",
        G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, Aplicativo*) { gtk_widget_queue_draw(w); }),
        this);
    static const GtkTargetEntry ALVOS[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(tela_, GTK_DEST_DEFAULT_ALL, ALVOS, 1, GDK_ACTION_COPY);
    g_signal_connect(tela_, "drag-data-received", G_CALLBACK(ao_soltar_arquivos), this);
    // The scrolled window puts a viewport around the area. At 1:1 the area thus keeps the full
    // remote size, and event coordinates are already relative to the picture's widget and not to
    // the visible part.
    gtk_container_add(GTK_CONTAINER(rolagem_), tela_);

    painel_transferencias_ = gtk_expander_new("Transferências");
    gtk_expander_set_expanded(GTK_EXPANDER(painel_transferencias_), TRUE);
    lista_transferencias_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(lista_transferencias_), 4);
    gtk_container_add(GTK_CONTAINER(painel_transferencias_), lista_transferencias_);
    gtk_box_pack_start(GTK_BOX(caixa), painel_transferencias_, FALSE, FALSE, 0);

    linha_situacao_ = gtk_label_new("Sessão iniciada.");
    gtk_label_set_xalign(GTK_LABEL(linha_situacao_), 0);
    gtk_label_set_ellipsize(GTK_LABEL(linha_situacao_), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_start(linha_situacao_, 6);
    gtk_widget_set_margin_end(linha_situacao_, 6);
    gtk_widget_set_margin_top(linha_situacao_, 2);
    gtk_widget_set_margin_bottom(linha_situacao_, 2);
    nomear(linha_situacao_, "Situação da sessão");
    gtk_box_pack_end(GTK_BOX(caixa), linha_situacao_, FALSE, FALSE, 0);

    metodo_entrada_ = gtk_im_multicontext_new();
    g_signal_connect(metodo_entrada_, "commit", G_CALLBACK(ao_texto), this);

    aplicar_modo_de_escala();
    gtk_widget_show_all(janela_sessao_);
    // After gtk_widget_show_all, which would show it; atualizar_transferencias brings it up with
    // the first transfer.
    gtk_widget_hide(painel_transferencias_);
    // Possible only now: the drawing area gets its GdkWindow when it is shown, and the input
    // method needs that to place its own windows. The frame clock below depends on it as well.
    gtk_im_context_set_client_window(metodo_entrada_, gtk_widget_get_window(tela_));
    ligar_relogio_de_quadros();
    gtk_widget_grab_focus(tela_);
    gtk_widget_hide(janela_conectar_);
    // Starting point for the first rates; without the time, the first tick would divide by
    // everything since the clock's zero.
    anterior_ = {};
    anterior_us_ = g_get_monotonic_time();
    // Every half second, a balance between lively numbers and little work. The timer does not
    // depend on frames, so the line also falls to zero when the remote screen is still.
    relogio_ = g_timeout_add(
        500,
        [](gpointer d) -> gboolean {
            auto* a = static_cast<Aplicativo*>(d);
            a->atualizar_situacao();
            a->atualizar_transferencias();
            return G_SOURCE_CONTINUE;
        },
        this);
    (void)t;
}

// Undoes abrir_sessao, and does little when no window was opened. Whatever refers to the window
// (frame clock, keyboard grab, timer, input method) is let go before the window is destroyed.
void Aplicativo::fechar_sessao() {
    soltar_superficie();
    if (janela_sessao_ == nullptr)
        return;
    desligar_relogio_de_quadros();
    capturar_teclado(false);
    if (relogio_ != 0)
        g_source_remove(relogio_);
    relogio_ = 0;
    if (metodo_entrada_ != nullptr) {
        // The input method must not keep the GdkWindow that is about to go. The pointer is nulled
        // because the focus handlers may still run until then, and they test it.
        gtk_im_context_set_client_window(metodo_entrada_, nullptr);
        g_object_unref(metodo_entrada_);
        metodo_entrada_ = nullptr;
    }
    gtk_widget_destroy(janela_sessao_);
    // Destroying the window destroyed its children with it. Methods such as mensagem and
    // aplicar_modo_de_escala test these pointers for null to know that there is no session window.
    janela_sessao_ = rolagem_ = tela_ = botao_ajustar_ = botao_tela_cheia_ = nullptr;
    botao_capturar_ = botao_texto_ = painel_transferencias_ = lista_transferencias_ = nullptr;
    linha_situacao_ = nullptr;
    linhas_.clear();
    teclas_enviadas_.clear();
    modificadores_texto_.clear();
    botoes_enviados_.clear();
    teclado_capturado_ = false;
    ultimo_ponto_.reset();
}

// Asks for an orderly end and returns at once. The window closes later, when the session has
// finished and terminou runs.
void Aplicativo::encerrar_sessao() {
    if (!atual_)
        return;
    // Nothing stays pressed on the other side; then the final packet.
    soltar_tudo();
    agir(acao(TipoAcao::sair));
}

// The way for every action towards the remote side. Before the session exists, or after it was
// cleared, the action is dropped and not queued.
void Aplicativo::agir(Acao a) {
    if (atual_)
        if (SessaoVisitante* s = atual_->sessao.load())
            s->agir(std::move(a));
}

// Relates the view's present size to the remote size. The caller must not hold mutex_desenho,
// which is taken here and is not recursive.
Geometria Aplicativo::geometria() const {
    int largura = 0, altura = 0;
    if (atual_) {
        std::lock_guard trava(atual_->mutex_desenho);
        largura = atual_->largura;
        altura = atual_->altura;
    }
    return Geometria(gtk_widget_get_allocated_width(tela_), gtk_widget_get_allocated_height(tela_),
                     largura, altura, ajustar_);
}

void Aplicativo::aplicar_modo_de_escala() {
    if (tela_ == nullptr)
        return;
    // When fitted, the area asks for 1 by 1, so the window can be made smaller at will; a request
    // of the remote size would stop it from shrinking.
    int largura = 1, altura = 1;
    if (!ajustar_ && atual_) {
        std::lock_guard trava(atual_->mutex_desenho);
        // Before the first frame the size is 0, which is raised to 1. The explicit int lets
        // std::max take a uint16_t next to an int literal.
        largura = std::max<int>(1, atual_->largura);
        altura = std::max<int>(1, atual_->altura);
    }
    // Fitted, the picture follows the window; at 1:1 the view is the remote size and the
    // scrolled window adds scroll bars when it does not fit.
    gtk_widget_set_size_request(tela_, largura, altura);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(rolagem_),
                                   ajustar_ ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC,
                                   ajustar_ ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC);
    gtk_widget_queue_draw(tela_);
}

// Called on the GTK thread when a frame woke the source. With a session window it only asks the
// frame clock for an update, and invalidar_pendentes does the work there.
void Aplicativo::redesenhar(Tentativa& t) {
    if (&t == atual_.get() && tela_ != nullptr && relogio_quadros_ != nullptr) {
        // The rectangles stay with the attempt (agendado still set, so later frames only
        // add theirs) until the next update phase takes them all.
        gdk_frame_clock_request_phase(relogio_quadros_, GDK_FRAME_CLOCK_PHASE_UPDATE);
        return;
    }
    // For an old attempt, or with no window or frame clock. The call still has to be made: it
    // clears agendado, without which later frames would not wake the GTK thread again.
    invalidar_pendentes_de(t);
}

void Aplicativo::invalidar_pendentes() {
    if (atual_)
        invalidar_pendentes_de(*atual_);
}

// Takes the waiting rectangles under the lock, converts and invalidates them without it, and
// returns the empty buffer under the lock again. The lock is free in between so that the reader is
// not held up, and because geometria takes it too.
void Aplicativo::invalidar_pendentes_de(Tentativa& t) {
    bool tudo = false;
    {
        std::lock_guard trava(t.mutex_desenho);
        // The clock's update phase also comes for other reasons, such as a widget's animation;
        // then no frame is waiting.
        if (!t.agendado)
            return;
        // retangulos_ is empty here, because each run ends by clearing it. The attempt gets an
        // empty vector with room already allocated.
        retangulos_.swap(t.pendentes);
        tudo = t.tudo;
        t.tudo = false;
        t.agendado = false;
    }
    if (&t == atual_.get() && tela_ != nullptr) {
        if (tudo) {
            // The remote size may have changed, so the requested size and the scroll bars are set
            // anew; that call also queues the full redraw.
            aplicar_modo_de_escala();
        } else if (!retangulos_.empty()) {
            Geometria g = geometria();
            for (const RetanguloTela& r : retangulos_) {
                RetanguloTela v = g.na_vista(r);
                // One pixel more each way: a scaled edge falls between view pixels.
                const cairo_rectangle_int_t area{v.x, v.y, v.largura + 1, v.altura + 1};
                cairo_region_union_rectangle(regiao_pendente_, &area);
            }
            gtk_widget_queue_draw_region(tela_, regiao_pendente_);
            const cairo_rectangle_int_t nada{0, 0, 0, 0};
            // Intersecting with an empty rectangle empties the region while the object is kept for
            // the next tick.
            cairo_region_intersect_rectangle(regiao_pendente_, &nada);
        }
    }
    // Hand the buffer back, so the next frames reuse its room.
    retangulos_.clear();
    std::lock_guard trava(t.mutex_desenho);
    // If a frame arrived meanwhile, its rectangles are in pendentes already and must stay there.
    // The spare buffer then remains here and goes over at the next swap.
    if (t.pendentes.empty())
        t.pendentes.swap(retangulos_);
}

// Needs a realised window, since the frame clock is null before that; without one, redesenhar
// invalidates directly.
void Aplicativo::ligar_relogio_de_quadros() {
    // Dropping the old connections first means that a repeated call does not leave two handlers on
    // the same clock.
    desligar_relogio_de_quadros();
    relogio_quadros_ = gtk_widget_get_frame_clock(tela_);
    if (relogio_quadros_ != nullptr) {
        // An own reference, so that the handler can still be disconnected whatever becomes of the
        // widget; the X screen below is held for the same reason.
        g_object_ref(relogio_quadros_);
        ao_atualizar_ = g_signal_connect_swapped(
            relogio_quadros_, "update",
            G_CALLBACK(+[](Aplicativo* a, GdkFrameClock*) { a->invalidar_pendentes(); }), this);
    }
#ifdef GDK_WINDOWING_X11
    GdkScreen* tela_gdk = gtk_widget_get_screen(janela_sessao_);
    if (GDK_IS_X11_SCREEN(tela_gdk)) {
        tela_x_ = G_OBJECT(g_object_ref(tela_gdk));
        ao_mudar_gerenciador_ = g_signal_connect_swapped(
            tela_x_, "window-manager-changed",
            G_CALLBACK(+[](Aplicativo* a, GdkScreen*) { a->ajustar_sincronia_de_quadros(); }),
            this);
    }
#endif
    // Sets the state for the window manager running now; the signal above reports only later
    // changes.
    ajustar_sincronia_de_quadros();
}

// Can be called again without harm, as each part is nulled once released. The handler is
// disconnected before the unref because its id means something only on a living object.
void Aplicativo::desligar_relogio_de_quadros() {
    if (relogio_quadros_ != nullptr) {
        g_signal_handler_disconnect(relogio_quadros_, ao_atualizar_);
        g_object_unref(relogio_quadros_);
        relogio_quadros_ = nullptr;
        ao_atualizar_ = 0;
    }
    if (tela_x_ != nullptr) {
        g_signal_handler_disconnect(tela_x_, ao_mudar_gerenciador_);
        g_object_unref(tela_x_);
        tela_x_ = nullptr;
        ao_mudar_gerenciador_ = 0;
    }
}

void Aplicativo::ajustar_sincronia_de_quadros() {
#ifdef GDK_WINDOWING_X11
    GdkWindow* janela = janela_sessao_ != nullptr ? gtk_widget_get_window(janela_sessao_) : nullptr;
    // Nothing to set without a realised window, or on another backend such as Wayland, where the
    // X11 calls do not apply.
    if (janela == nullptr || !GDK_IS_X11_WINDOW(janela))
        return;
    // Frame sync waits for a compositing window manager to say each frame was drawn. Where
    // none says it will, GDK would still ask the X server on every frame whether one came
    // (a round trip per frame): only kept on while a window manager offers it.
    const bool oferecida = gdk_x11_screen_supports_net_wm_hint(
        gdk_window_get_screen(janela), gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN"));
    gdk_x11_window_set_frame_sync_enabled(janela, oferecida);
#endif
}

// Called before every paint, and usually returns at the first comparison. After a change of size
// or session it replaces the surface; when none can be used, the session goes on with its own
// memory and pintar wraps that.
void Aplicativo::preparar_superficie(SessaoVisitante* s) {
    int largura = 0, altura = 0;
    {
        std::lock_guard trava(atual_->mutex_desenho);
        largura = atual_->largura;
        altura = atual_->altura;
    }
    if (superficie_ != nullptr && sessao_superficie_ == s &&
        cairo_image_surface_get_width(superficie_) == largura &&
        cairo_image_surface_get_height(superficie_) == altura)
        return;
    // The old surface goes back before a new one is offered, so the session is not left drawing
    // into memory that no paint reads.
    soltar_superficie();
    GdkWindow* janela = gtk_widget_get_window(tela_);
    if (largura == 0 || altura == 0 || janela == nullptr ||
        tamanho_sem_superficie_ == std::pair{largura, altura})
        return;
    // RGB24 still takes 4 bytes a pixel in cairo, one of them unused, so a screen 1920 wide must
    // have rows of 7680 bytes. The last argument keeps one surface pixel per remote pixel on
    // high-density displays.
    cairo_surface_t* nova =
        gdk_window_create_similar_image_surface(janela, CAIRO_FORMAT_RGB24, largura, altura, 1);
    // The screen's rows are exactly 4 bytes a pixel; any other layout is not used.
    const bool serve = cairo_surface_status(nova) == CAIRO_STATUS_SUCCESS &&
                       cairo_surface_get_type(nova) == CAIRO_SURFACE_TYPE_IMAGE &&
                       cairo_image_surface_get_stride(nova) == largura * 4 &&
                       cairo_image_surface_get_data(nova) != nullptr;
    // Written from now on by the session's decoders, behind cairo's back.
    if (serve)
        cairo_surface_flush(nova);
    // The session is asked only when the surface is usable, and may refuse it. In both cases the
    // surface is destroyed, and superficie_ stays null.
    if (!serve || !s->usar_memoria_da_tela(cairo_image_surface_get_data(nova), uint16_t(largura),
                                           uint16_t(altura))) {
        cairo_surface_destroy(nova);
        // A screen that changed size meanwhile is tried again at its new size.
        if (!serve)
            tamanho_sem_superficie_ = {largura, altura};
        return;
    }
    // Ownership is recorded only after the session accepted the memory, so a set superficie_ means
    // that sessao_superficie_ took it.
    superficie_ = nova;
    sessao_superficie_ = s;
}

// Called when the size changes, when the session closes and by the destructor; with no surface it
// returns at once. The memory must outlive the session's last write, so the session is told before
// the surface is destroyed.
void Aplicativo::soltar_superficie() {
    if (superficie_ == nullptr)
        return;
    // The session may be drawing into it still; it is handed back before it goes.
    if (atual_ && atual_->sessao.load() == sessao_superficie_)
        sessao_superficie_->usar_memoria_propria_da_tela(cairo_image_surface_get_data(superficie_));
    cairo_surface_destroy(superficie_);
    superficie_ = nullptr;
    sessao_superficie_ = nullptr;
}

gboolean Aplicativo::ao_desenhar(GtkWidget* w, cairo_t* cr, Aplicativo* app) {
    // The dark ground shows around a picture smaller than the view, and alone until there is a
    // session with a first frame.
    cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
    cairo_paint(cr);
    if (!app->atual_)
        return TRUE;
    SessaoVisitante* s = app->atual_->sessao.load();
    if (s == nullptr)
        return TRUE;
    // Before com_tela, because this may change the memory behind the very Tela that pintar is
    // about to read.
    app->preparar_superficie(s);
    const int largura_vista = gtk_widget_get_allocated_width(w);
    const int altura_vista = gtk_widget_get_allocated_height(w);
    const bool ajustar = app->ajustar_;
    // Painted straight from the session's surface, under its lock: no copy of the screen.
    auto pintar = [&](const Tela& tela) {
        if (tela.largura() == 0 || tela.altura() == 0)
            return;
        // Built from the size of the frame being painted and not from the attempt's fields, which
        // the reader may update at another moment.
        Geometria g(largura_vista, altura_vista, tela.largura(), tela.altura(), ajustar);
        // The surface counts as shared only if the session's pixels really are in it. Comparing
        // the addresses covers a refused surface and a session that went back to its own memory.
        cairo_surface_t* compartilhada =
            app->superficie_ != nullptr &&
                    cairo_image_surface_get_data(app->superficie_) == tela.pixels()
                ? app->superficie_
                : nullptr;
        cairo_surface_t* superficie = compartilhada;
        if (compartilhada != nullptr)
            cairo_surface_mark_dirty(compartilhada);
        else
            superficie = cairo_image_surface_create_for_data(const_cast<uint8_t*>(tela.pixels()),
                                                             CAIRO_FORMAT_RGB24, tela.largura(),
                                                             tela.altura(), tela.passo());
        cairo_save(cr);
        // Moved first and scaled after, so remote x lands at x0 + x * escala: with x0 = 20 and a
        // scale of 0.5, remote 1000 is painted at view 520.
        cairo_translate(cr, g.x0, g.y0);
        cairo_scale(cr, g.escala, g.escala);
        cairo_set_source_surface(cr, superficie, 0, 0);
        // At 1:1 each remote pixel is one view pixel and is taken as it is, which keeps text
        // sharp; at other scales neighbouring pixels are blended.
        cairo_pattern_set_filter(cairo_get_source(cr),
                                 g.escala == 1 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
        cairo_rectangle(cr, 0, 0, tela.largura(), tela.altura());
        cairo_fill(cr);
        cairo_restore(cr);
        if (compartilhada != nullptr) {
            // Returns once the display server has read what this paint needs, so the next
            // frame, decoded after the lock is released, never shows half-drawn.
            cairo_surface_flush(compartilhada);
        } else {
            // Finishing cuts the surface off from the session's pixels while the lock is still
            // held, even if cairo keeps a reference to it somewhere.
            cairo_surface_finish(superficie);
            cairo_surface_destroy(superficie);
        }
    };
    // By reference: a std::function holding the lambda itself would allocate on every paint.
    s->com_tela(std::ref(pintar));
    return TRUE;
}

// Sends a move only when the remote point changes: when the picture is shown enlarged, several
// view positions fall on one remote pixel. A position without a remote point sends nothing.
void Aplicativo::apontar(double x, double y) {
    auto p = geometria().ponto_remoto(x, y);
    if (p && p != ultimo_ponto_) {
        ultimo_ponto_ = p;
        agir(acao(TipoAcao::mover, {p->first, p->second}));
    }
}

gboolean Aplicativo::ao_mover(GtkWidget*, GdkEventMotion* e, Aplicativo* app) {
    app->apontar(e->x, e->y);
    return TRUE;
}

gboolean Aplicativo::ao_botao(GtkWidget* w, GdkEventButton* e, Aplicativo* app) {
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE)
        return TRUE;  // the double and triple clicks come as presses already
    // A click on the remote screen takes the focus from the toolbar, and without the focus
    // ao_tecla would not send keys.
    if (e->type == GDK_BUTTON_PRESS && !gtk_widget_has_focus(w))
        gtk_widget_grab_focus(w);
    // GDK numbers the left, middle and right buttons 1, 2 and 3. Others, such as the side buttons
    // of a mouse, give 0 and are not sent.
    int64_t botao = e->button == 1   ? codec::BOTAO_ESQUERDO
                    : e->button == 2 ? codec::BOTAO_MEIO
                    : e->button == 3 ? codec::BOTAO_DIREITO
                                     : 0;
    if (botao == 0)
        return TRUE;
    const bool pressionar = e->type == GDK_BUTTON_PRESS;
    if (pressionar) {
        auto p = app->geometria().ponto_remoto(e->x, e->y);
        // A press outside the picture is not sent, nor noted in botoes_enviados_, so its release
        // is not sent either.
        if (!p)
            return TRUE;
        // The move goes before the press, so that the click happens under the pointer even when no
        // motion event came first.
        if (p != app->ultimo_ponto_) {
            app->ultimo_ponto_ = p;
            app->agir(acao(TipoAcao::mover, {p->first, p->second}));
        }
        app->botoes_enviados_.insert(botao);
        app->agir(acao(TipoAcao::pressionar, {botao}));
    } else if (app->botoes_enviados_.erase(botao) > 0) {
        // Reached for a press that was sent, wherever the pointer is now: a drag that ends outside
        // the picture still lets go of the button.
        app->agir(acao(TipoAcao::soltar, {botao}));
    }
    return TRUE;
}

// Up and left count as -1, down and right as 1, the same signs as the deltas of smooth scrolling.
// roda_ takes them all and gives back whole steps, and a result of 0 sends nothing.
gboolean Aplicativo::ao_rolar(GtkWidget*, GdkEventScroll* e, Aplicativo* app) {
    int vertical = 0, horizontal = 0;
    switch (e->direction) {
        case GDK_SCROLL_UP:
            vertical = app->roda_.adicionar_vertical(-1);
            break;
        case GDK_SCROLL_DOWN:
            vertical = app->roda_.adicionar_vertical(1);
            break;
        case GDK_SCROLL_LEFT:
            horizontal = app->roda_.adicionar_horizontal(-1);
            break;
        case GDK_SCROLL_RIGHT:
            horizontal = app->roda_.adicionar_horizontal(1);
            break;
        case GDK_SCROLL_SMOOTH:
            vertical = app->roda_.adicionar_vertical(e->delta_y);
            horizontal = app->roda_.adicionar_horizontal(e->delta_x);
            break;
    }
    if (vertical != 0)
        app->agir(acao(TipoAcao::rolar, {vertical}));
    if (horizontal != 0)
        app->agir(acao(TipoAcao::rolar_horizontal, {horizontal}));
    return TRUE;
}

// Keeps teclas_enviadas_ equal to what is held on the remote side. A repeated press is sent again
// but noted once; a release goes out only if its press did, so a key pressed in the toolbar and
// released over the screen sends nothing.
void Aplicativo::enviar_tecla(uint16_t hid, bool pressionada) {
    if (pressionada) {
        teclas_enviadas_.insert(hid);
        agir(acao(TipoAcao::tecla_pressionar, {hid}));
    } else if (teclas_enviadas_.erase(hid) > 0) {
        agir(acao(TipoAcao::tecla_soltar, {hid}));
    }
}

// A key the input method did not turn into text, in the text mode: it goes as a key, with
// the Shift or AltGr held for it, which alone would only have chosen a character.
void Aplicativo::tecla_de_texto(uint16_t hid, bool pressionada) {
    // With Shift (225) held and then F5, the 225 is only noted at first. When F5 comes, 225 is
    // sent and then F5. When Shift goes up, its release is sent because its press was.
    const bool escolhe = hid == HID_SHIFT_ESQUERDO || hid == HID_SHIFT_DIREITO || hid == HID_ALT_GR;
    if (escolhe) {
        if (pressionada)
            modificadores_texto_.insert(hid);
        else
            modificadores_texto_.erase(hid);
        // For a Shift or AltGr whose press never travelled, enviar_tecla finds nothing to release
        // and sends nothing.
        if (!pressionada)
            enviar_tecla(hid, false);
        return;
    }
    if (pressionada) {
        // The modifiers have to arrive before the key they act on; one already held on the remote
        // side is not pressed a second time.
        for (uint16_t m : modificadores_texto_)
            if (!teclas_enviadas_.count(m))
                enviar_tecla(m, true);
    }
    enviar_tecla(hid, pressionada);
}

// Takes presses and releases alike. In the normal mode keys travel as physical keys, in the text
// mode the input method gets them first. TRUE keeps GTK from acting on them locally, for instance
// by moving the focus with Tab.
gboolean Aplicativo::ao_tecla(GtkWidget* janela, GdkEventKey* e, Aplicativo* app) {
    // Keys belong to the remote side only while the screen has the focus; the toolbar keeps
    // its keyboard use otherwise.
    if (app->tela_ == nullptr || gtk_window_get_focus(GTK_WINDOW(janela)) != app->tela_)
        return FALSE;
    const bool pressionada = e->type == GDK_KEY_PRESS;
    // Taken from the hardware keycode, the position on the keyboard and not the character, so the
    // remote layout decides what the key types. 0 means that the position is not known.
    const uint16_t hid = hid_do_keycode_x(e->hardware_keycode);
    if (app->modo_texto_) {
        if (gtk_im_context_filter_keypress(app->metodo_entrada_, e))
            return TRUE;  // became text (or part of a composition)
        if (hid != 0)
            app->tecla_de_texto(hid, pressionada);
        return TRUE;
    }
    if (hid != 0) {
        app->enviar_tecla(hid, pressionada);
    } else if (pressionada) {
        // A key with no place on a PC keyboard (an on-screen keyboard's, say): its
        // character, when it has one.
        const gunichar c = gdk_keyval_to_unicode(e->keyval);
        if (c >= 0x20 && c != 0x7F) {
            // Zeroed because g_unichar_to_utf8 writes no terminator; it needs up to 6 bytes, which
            // leaves room for one.
            char utf8[8] = {};
            g_unichar_to_utf8(c, utf8);
            app->agir(acao(TipoAcao::texto, {}, utf8));
        }
    }
    return TRUE;
}

void Aplicativo::ao_texto(GtkIMContext*, gchar* texto, Aplicativo* app) {
    std::string t = texto != nullptr ? texto : "";
    // The cast matters where char is signed: the first byte of "é", 0xC3, would be -61, below
    // 0x20, and accented letters would be erased.
    std::erase_if(t, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (t.empty())
        return;
    app->agir(acao(TipoAcao::texto, {}, t));
}

void Aplicativo::soltar_tudo() {
    // Goes through a copy because enviar_tecla erases from teclas_enviadas_, which would
    // invalidate the loop's iterator. The button loop below erases nothing, so it needs no copy.
    for (uint16_t hid : std::set<uint16_t>(teclas_enviadas_))
        enviar_tecla(hid, false);
    modificadores_texto_.clear();
    for (int64_t b : botoes_enviados_)
        agir(acao(TipoAcao::soltar, {b}));
    botoes_enviados_.clear();
}

gboolean Aplicativo::ao_perder_foco(GtkWidget*, GdkEventFocus*, Aplicativo* app) {
    // A key released while another window has the focus never reaches us: let go of
    // everything now, so nothing stays pressed on the other side.
    app->soltar_tudo();
    if (app->metodo_entrada_ != nullptr)
        gtk_im_context_focus_out(app->metodo_entrada_);
    // The grab ends but the button stays down, and ao_ganhar_foco takes the keyboard again from
    // that when the window is back.
    if (app->teclado_capturado_) {
        gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
        app->teclado_capturado_ = false;
    }
    return FALSE;
}

gboolean Aplicativo::ao_ganhar_foco(GtkWidget*, GdkEventFocus*, Aplicativo* app) {
    if (app->metodo_entrada_ != nullptr)
        gtk_im_context_focus_in(app->metodo_entrada_);
    // The button keeps the user's wish while the window is in the background; the null test covers
    // focus changes when there is no session window.
    if (app->botao_capturar_ != nullptr &&
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app->botao_capturar_)))
        app->capturar_teclado(true);
    return FALSE;
}

// Both directions do nothing when the state is already right, so the button, the focus handlers
// and fechar_sessao can call it freely.
void Aplicativo::capturar_teclado(bool capturar) {
    GdkSeat* assento = gdk_display_get_default_seat(gdk_display_get_default());
    // The keyboard is taken only for an active window. If the grab fails teclado_capturado_ stays
    // false, so a later call tries again and none releases a grab that was not obtained.
    if (capturar && !teclado_capturado_ && janela_sessao_ != nullptr &&
        gtk_window_is_active(GTK_WINDOW(janela_sessao_))) {
        // Alt+Tab, Super and the like then reach the screen instead of the local desktop.
        teclado_capturado_ = gdk_seat_grab(assento, gtk_widget_get_window(janela_sessao_),
                                           GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr,
                                           nullptr, nullptr) == GDK_GRAB_SUCCESS;
        gtk_widget_grab_focus(tela_);
    } else if (!capturar && teclado_capturado_) {
        gdk_seat_ungrab(assento);
        teclado_capturado_ = false;
    }
}

// The whole combination goes as one action and is not noted in teclas_enviadas_, so soltar_tudo
// has nothing to release for it. The menu had taken the focus, which goes back to the screen.
void Aplicativo::enviar_combinacao(std::vector<int64_t> teclas) {
    agir(acao(TipoAcao::tecla, std::move(teclas)));
    gtk_widget_grab_focus(tela_);
}

void Aplicativo::enviar_arquivos() {
    GtkWidget* dialogo = gtk_file_chooser_dialog_new(
        "Enviar arquivos", GTK_WINDOW(janela_sessao_), GTK_FILE_CHOOSER_ACTION_OPEN, "Cancelar",
        GTK_RESPONSE_CANCEL, "Enviar", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialogo), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(dialogo), 760, 520);
    gtk_dialog_set_default_response(GTK_DIALOG(dialogo), GTK_RESPONSE_ACCEPT);
    // Centred on the screen: over a session window at the top of a short screen, a chooser
    // centred on it would start above the screen's edge.
    gtk_window_set_position(GTK_WINDOW(dialogo), GTK_WIN_POS_CENTER);
    // gtk_dialog_run spins the main loop, so the session can end while the chooser is open. agir
    // then finds no attempt and drops the paths.
    if (gtk_dialog_run(GTK_DIALOG(dialogo)) == GTK_RESPONSE_ACCEPT) {
        GSList* arquivos = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialogo));
        // The list and each of its names belong to the caller; one action is sent per file before
        // its name is freed.
        for (GSList* i = arquivos; i != nullptr; i = i->next) {
            agir(acao(TipoAcao::enviar, {}, static_cast<char*>(i->data)));
            g_free(i->data);
        }
        g_slist_free(arquivos);
    }
    gtk_widget_destroy(dialogo);
}

void Aplicativo::ao_soltar_arquivos(GtkWidget*, GdkDragContext* contexto, gint, gint,
                                    GtkSelectionData* dados, guint, guint tempo, Aplicativo* app) {
    gchar** uris = gtk_selection_data_get_uris(dados);
    bool algum = false;
    // gtk_selection_data_get_uris gives null when the data holds no URIs; the loop then does not
    // run and the drop is reported as failed.
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
        // Null for anything that is not a local file, such as a web link dragged from a browser;
        // those are skipped and the rest is still sent.
        if (gchar* caminho = g_filename_from_uri(*u, nullptr, nullptr)) {
            app->agir(acao(TipoAcao::enviar, {}, caminho));
            g_free(caminho);
            algum = true;
        }
    }
    g_strfreev(uris);
    // FALSE tells the source not to delete its files, since they are copied to the other side and
    // not moved.
    gtk_drag_finish(contexto, algum, FALSE, tempo);
}

void Aplicativo::atualizar_situacao() {
    if (!atual_ || linha_situacao_ == nullptr)
        return;
    SessaoVisitante* s = atual_->sessao.load();
    if (s == nullptr)
        return;
    const EstatisticasSessao e = s->estatisticas();
    const int64_t agora = g_get_monotonic_time();
    // The measured time and not the nominal half second, as the timer may run late. 15 frames in
    // 500000 microseconds give 30 a second; the minimum of 1 rules out a division by zero.
    const double segundos = std::max<int64_t>(1, agora - anterior_us_) / 1e6;
    const double fps = (e.quadros - anterior_.quadros) / segundos;
    const double taxa = (e.bytes_quadros - anterior_.bytes_quadros) / segundos;
    anterior_ = e;
    anterior_us_ = agora;
    std::string texto = fmt::format("{:.0f} quadros/s · {}/s", fps, tamanho_legivel(taxa));
    // Negative until there is a measurement; 12500 microseconds are shown as 12.5 ms.
    if (e.confirmacao_us >= 0)
        texto += fmt::format(" · confirmação em {:.1f} ms", e.confirmacao_us / 1000.0);
    const char* modo = modo_texto_ ? " · digitando como texto" : "";
    texto += modo;
    gtk_label_set_text(GTK_LABEL(linha_situacao_), texto.c_str());
}

// Creates a row when a transfer is first listed and from then on only updates it. Rows are not
// removed one by one; they go with the session window.
void Aplicativo::atualizar_transferencias() {
    if (!atual_ || lista_transferencias_ == nullptr)
        return;
    SessaoVisitante* s = atual_->sessao.load();
    if (s == nullptr)
        return;
    const std::vector<contrato::InfoTransferencia> lista = s->transferencias();
    gtk_widget_set_visible(painel_transferencias_, !lista.empty());
    for (const contrato::InfoTransferencia& t : lista) {
        const bool enviada = t.direcao == contrato::DirecaoTransferencia::saida;
        auto chave = std::pair{enviada ? 1u : 0u, t.id};
        auto it = linhas_.find(chave);
        if (it == linhas_.end()) {
            LinhaTransferencia l{};
            l.caixa = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            // Sent by this side: up; received: down.
            const std::string nome = (enviada ? "↑ " : "↓ ") + limpo(t.nome, 80);
            l.rotulo = gtk_label_new(nome.c_str());
            gtk_label_set_ellipsize(GTK_LABEL(l.rotulo), PANGO_ELLIPSIZE_MIDDLE);
            gtk_label_set_width_chars(GTK_LABEL(l.rotulo), 24);
            gtk_label_set_xalign(GTK_LABEL(l.rotulo), 0);
            l.barra = gtk_progress_bar_new();
            gtk_widget_set_valign(l.barra, GTK_ALIGN_CENTER);
            gtk_widget_set_hexpand(l.barra, TRUE);
            atk_object_set_name(gtk_widget_get_accessible(l.barra), nome.c_str());
            l.detalhe = gtk_label_new("");
            gtk_label_set_width_chars(GTK_LABEL(l.detalhe), 30);
            gtk_label_set_xalign(GTK_LABEL(l.detalhe), 0);
            l.cancelar = gtk_button_new_with_label("Cancelar");
            gtk_widget_set_focus_on_click(l.cancelar, FALSE);
            const uint32_t id = t.id;
            g_object_set_data(G_OBJECT(l.cancelar), "id", GUINT_TO_POINTER(id));
            g_signal_connect(
                l.cancelar, "clicked", G_CALLBACK(+[](GtkButton* b, Aplicativo* a) {
                    a->agir(acao(TipoAcao::cancelar,
                                 {GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(b), "id"))}));
                }),
                this);
            l.abrir = gtk_button_new_with_label("Abrir pasta");
            gtk_widget_set_focus_on_click(l.abrir, FALSE);
            g_signal_connect(l.abrir, "clicked", G_CALLBACK(+[](GtkButton* b, Aplicativo* a) {
                                 const char* pasta = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(b), "pasta"));
                                 // The folder is attached to the button once the transfer is
                                 // complete; before that there is nothing to open.
                                 if (pasta == nullptr)
                                     return;
                                 // The file manager is started with a URI, so spaces and accents
                                 // in the path have to be escaped first.
                                 gchar* uri = g_filename_to_uri(pasta, nullptr, nullptr);
                                 if (uri != nullptr)
                                     gtk_show_uri_on_window(GTK_WINDOW(a->janela_sessao_), uri,
                                                            GDK_CURRENT_TIME, nullptr);
                                 g_free(uri);
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(l.caixa), l.rotulo, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(l.caixa), l.barra, TRUE, TRUE, 0);
            gtk_box_pack_start(GTK_BOX(l.caixa), l.detalhe, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(l.caixa), l.cancelar, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(l.caixa), l.abrir, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(lista_transferencias_), l.caixa, FALSE, FALSE, 0);
            gtk_widget_show_all(l.caixa);
            // l is copied into the map, and the widgets themselves stay in the window. emplace
            // returns the new element, so the code below treats new and old rows alike.
            it = linhas_.emplace(chave, l).first;
        }
        LinhaTransferencia& l = it->second;
        // 512 of 2048 bytes give 0.25. An empty file has no fraction to compute, so its bar jumps
        // from 0 to full when it is complete; the clamp keeps the value in the range that GTK
        // accepts.
        const double fracao = t.tamanho > 0
                                  ? std::clamp(double(t.transferido) / double(t.tamanho), 0.0, 1.0)
                                  : (t.estado == contrato::TRANSF_CONCLUIDA ? 1.0 : 0.0);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(l.barra), fracao);
        std::string detalhe;
        switch (t.estado) {
            case contrato::TRANSF_NA_FILA:
                detalhe = "Na fila";
                break;
            case contrato::TRANSF_ANDAMENTO:
                detalhe = fmt::format("{} de {}", tamanho_legivel(double(t.transferido)),
                                      tamanho_legivel(double(t.tamanho)));
                // Speed and remaining time are left out while they are not known: a speed of 0, or
                // a negative number of seconds.
                if (t.velocidade > 0)
                    detalhe += fmt::format(" · {}/s", tamanho_legivel(t.velocidade));
                if (t.restante_s >= 0)
                    detalhe += fmt::format(" · faltam {} s", t.restante_s);
                break;
            case contrato::TRANSF_VERIFICANDO:
                detalhe = "Verificando…";
                break;
            case contrato::TRANSF_CONCLUIDA:
                detalhe = "Concluído e verificado";
                break;
            case contrato::TRANSF_CANCELADA:
                detalhe = "Cancelado";
                break;
            // Every state not named above is shown as a failure with its message, so a new state
            // needs a case of its own here.
            default:
                detalhe = "Falhou: " + limpo(t.mensagem, 120);
                break;
        }
        gtk_label_set_text(GTK_LABEL(l.detalhe), detalhe.c_str());
        gtk_widget_set_tooltip_text(l.detalhe, detalhe.c_str());
        gtk_widget_set_visible(l.cancelar, contrato::transferencia_ativa(t.estado));
        const bool concluido = t.estado == contrato::TRANSF_CONCLUIDA && !t.caminho.empty();
        // Attached once, though this runs on every tick. The copy is freed by GLib together with
        // the button, and it is the folder that holds the file, not the file itself.
        if (concluido && g_object_get_data(G_OBJECT(l.abrir), "pasta") == nullptr)
            g_object_set_data_full(G_OBJECT(l.abrir), "pasta",
                                   g_strdup(t.caminho.parent_path().c_str()), g_free);
        gtk_widget_set_visible(l.abrir, concluido);
    }
}

}  // namespace

// Blocks until the connection window is closed. GTK is not initialised here, so the caller must
// have done it before.
int executar_aplicativo(const OpcoesJanela& opcoes) {
    {
        // The inner block makes the destructor run before the function returns, so an attempt
        // still in progress is stopped and its thread joined by then.
        Aplicativo aplicativo(opcoes);
        gtk_main();
    }
    return 0;
}

}  // namespace kiv::visitante
