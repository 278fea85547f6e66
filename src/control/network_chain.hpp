#pragma once
// The chain of a network: blocks applied to the network definition. Everything the daemon and
// the owner tools hold is one of these; the templates behind it also run on test stand-ins.

#include <string>

#include "control/apply.hpp"
#include "control/chain.hpp"
#include "control/chain_text.hpp"
#include "control/definition.hpp"

namespace qv::control {

using Chain = BasicChain<Definition>;
using ChainError = Chain::Error;
using ChainLoadError = ChainLoadErrorOf<Definition>;

inline std::string to_string(const ChainError& e) { return chain_error_text<Definition>(e); }
inline std::string to_string(const ChainLoadError& e) { return chain_load_error_text<Definition>(e); }
inline Error to_error(const ChainError& e) { return Error(to_string(e)); }
inline Error to_error(const ChainLoadError& e) { return Error(to_string(e)); }

}  // namespace qv::control
