// kiv-dazovo-dadevi: wires the window and the agent together and runs the GTK main loop.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/pastas.h"
#include "base/registro.h"
#include "base/texto_rede.h"
#include "captura/anotacoes.h"
#include "dadevi/convites.h"
#include "dadevi/dadevi.h"
#include "dadevi/modos_senha.h"
#include "dadevi/opcoes.h"
#include "dadevi/senha_fixa.h"
#include "interface/interface_linux.h"
#include "protocolo/conexao.h"
#include "transferencias/armazenamento.h"

namespace {

using namespace kiv::base;
using namespace kiv::base;
using namespace kiv::interface;
using namespace kiv::protocolo;
using namespace kiv::transferencias;
using namespace kiv::interface;
using namespace kiv::protocolo;
using namespace kiv::transferencias;

// The autostart entry starts this same program with the options of this run, so the
// session started at login listens where this one does.
std::vector<std::string> comando_inicio_automatico(const std::vector<std::string>& argumentos) {
    std::error_code erro;
    const std::filesystem::path programa = std::filesystem::read_symlink("/proc/self/exe", erro);
    if (erro) {
        return {};
    }
    std::vector<std::string> comando{programa.string()};
    comando.insert(comando.end(), argumentos.begin(), argumentos.end());
    return comando;
}

std::vector<std::string> argumentos_de(int argc, char** argv) {
    std::vector<std::string> argumentos;
    for (int i = 1; i < argc; ++i) {
        argumentos.emplace_back(argv[i]);
    }
    return argumentos;
}

// --help and --version are answered on standard output, whether or not a display exists.
int responder_pedido(kiv::dadevi::PedidoInformativo pedido) {
    if (pedido == kiv::dadevi::PedidoInformativo::versao) {
        fmt::print("KIV Dazovo Dadevi {}\n", VERSAO_DADEVI);
    } else {
        fmt::print("{}\n", kiv::dadevi::texto_uso());
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kiv::dadevi::SAIDA_OK
                                                            : kiv::dadevi::SAIDA_ERRO;
}

// Everything after GTK is up. The locals are destroyed in reverse order of construction:
// the agent first (its destructor stops every thread, which may still call into the
// window), then the window object, then the log.
int executar_agente(const kiv::dadevi::Opcoes& opcoes, const std::vector<std::string>& argumentos) {
    RegistroDadevi registro(pasta_dados() / "dadevi.log");
    // Capture and input write here; a portal's error text comes from another process.
    const kiv::captura::AnotadorLigado anotacoes_captura(
        [&registro](kiv::captura::NivelAnotacao, std::string_view texto) {
            registro.anotar(texto_exibivel(texto));
        });
    // A transfer cut short by a hard stop (kill, crash, power cut) left its partial file
    // behind; nothing else would ever remove it.
    if (const std::size_t n = apagar_parciais_abandonados(pasta_recebidos()); n > 0) {
        registro.anotar(n == 1 ? std::string("Apagado 1 arquivo parcial deixado por uma "
                                             "transferência interrompida")
                               : fmt::format("Apagados {} arquivos parciais deixados por "
                                             "transferências interrompidas",
                                             n));
    }
    InterfaceLinux interface;
    interface.definir_inicio_automatico(comando_inicio_automatico(argumentos));
    kiv::dadevi::Dadevi dadevi(interface, registro, opcoes);

    const std::vector<std::string> enderecos = enderecos_locais();
    if (!interface.construir_janela(&dadevi, enderecos, opcoes.porta, opcoes.rede_local,
                                    !opcoes.servidor.empty())) {
        InterfaceLinux::mostrar_erro_fatal("Não foi possível criar a janela do agente.");
        return kiv::dadevi::SAIDA_ERRO;
    }
    std::string erro;
    if (!dadevi.iniciar(erro)) {
        InterfaceLinux::mostrar_erro_fatal(
            fmt::format("Não foi possível iniciar o agente na porta {}:\n{}", opcoes.porta, erro));
        return kiv::dadevi::SAIDA_ERRO;
    }
    interface.executar_laco();
    return kiv::dadevi::SAIDA_OK;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a socket the technician closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // A first look before GTK: --help, --version and the password-file modes must work
    // without a display. A mistake here may be an option only GTK knows (--display), so it
    // is judged only after GTK has taken its own options out.
    {
        const kiv::dadevi::AnaliseOpcoes analise = kiv::dadevi::analisar(argumentos_de(argc, argv));
        if (analise.pedido != kiv::dadevi::PedidoInformativo::nenhum) {
            return responder_pedido(analise.pedido);
        }
        if (analise.opcoes) {
            kiv::dadevi::SenhaFixa senha_fixa(pasta_dados() / kiv::dadevi::NOME_ARQUIVO_SENHA_FIXA);
            if (const std::optional<kiv::dadevi::CodigoSaida> codigo =
                    kiv::dadevi::executar_modo_senha(*analise.opcoes, senha_fixa)) {
                if (*codigo == kiv::dadevi::SAIDA_SENHA_FRACA) {
                    std::fputs(std::string(kiv::dadevi::TEXTO_SAIDA_SENHA_FRACA).c_str(), stderr);
                }
                return *codigo;
            }
        }
    }

    gdk_set_allowed_backends("x11,wayland");
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("KIV Dazovo Dadevi: não foi possível abrir a tela (rode numa sessão gráfica).\n",
                   stderr);
        return kiv::dadevi::SAIDA_ERRO;
    }

    const std::vector<std::string> argumentos = argumentos_de(argc, argv);
    const kiv::dadevi::AnaliseOpcoes analise = kiv::dadevi::analisar(argumentos);
    if (analise.pedido != kiv::dadevi::PedidoInformativo::nenhum) {
        // Reached only when an option that GTK took out came before the request.
        return responder_pedido(analise.pedido);
    }
    if (!analise.opcoes) {
        InterfaceLinux::mostrar_erro_fatal(analise.erro + "\n\n" + kiv::dadevi::texto_uso());
        return kiv::dadevi::SAIDA_LINHA_DE_COMANDO;
    }
    return executar_agente(*analise.opcoes, argumentos);
}
