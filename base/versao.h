// The product's version text: printed by the programs and sent to the server at
// registration, so the agent and the technician's tools always agree on it.
#pragma once

#include <string_view>

namespace kiv::base {

inline constexpr std::string_view VERSAO_DADEVI = "5.2026.10.20.37.56.19";

}  // namespace kiv::base
