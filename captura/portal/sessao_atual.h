// The portal session negotiated most recently by a capturer, so that the injector created
// next for the same agent session can attach to it. Held weakly: it never keeps a session
// alive, and once the capturer and injector of a session are gone it answers nothing.
#pragma once

#include <memory>

namespace kiv::captura {

class SessaoPortal;

void definir_sessao_portal_atual(const std::shared_ptr<SessaoPortal>& sessao);
// Empty when no session was ever negotiated or the last one is gone.
std::shared_ptr<SessaoPortal> sessao_portal_atual();
// For tests: forgets the reference.
void esquecer_sessao_portal_atual();

}  // namespace kiv::captura
