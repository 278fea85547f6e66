/*
 * Reads a chain file's text under the size limit and, as a separate step, builds the chain from
 * text, naming the caller's context in a failure.
 */
#include "daemon/state/chain_file.hpp"

#include "base/text.hpp"

namespace qv::daemon {

Result<std::string> chain_file_read(const std::filesystem::path& path) {
    return read_text_file(path, kChainFileLimit);
}

Result<control::Chain> chain_from_file_text(std::string_view text, std::string context) {
    auto chain = control::chain_from_text<control::Definition>(text);
    if (!chain) return std::unexpected(control::to_error(chain.error()).context(std::move(context)));
    return std::move(*chain);
}

}  // namespace qv::daemon
