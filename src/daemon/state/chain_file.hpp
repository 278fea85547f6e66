#pragma once
// Chain files as the daemon reads them: the stored chain, the chains put aside and the chain
// file the configuration names are all read by this one reader, so each refuses what the others
// refuse.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "control/network_chain.hpp"

namespace qv::daemon {

// Chains only grow; this leaves room for many years of blocks of a network at its limits, and
// still refuses a file that would exhaust memory (a link to /dev/zero, a sparse file).
inline constexpr std::size_t kChainFileLimit = std::size_t(256) << 20;

// The text of a chain file: a regular file of at most kChainFileLimit bytes, valid UTF-8.
// Fails with "reading {}" over the reason.
Result<std::string> chain_file_read(const std::filesystem::path& path);

// The chain built from chain text; a failure carries `context` over the chain's own error.
Result<control::Chain> chain_from_file_text(std::string_view text, std::string context);

}  // namespace qv::daemon
