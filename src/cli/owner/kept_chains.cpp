/*
 * Finds the networks with a chain file in a directory by file name alone, without reading the
 * files; a directory that cannot be opened gives an empty list.
 */
#include "cli/owner/kept_chains.hpp"

#include <system_error>

#include "base/hex.hpp"
#include "base/text.hpp"

namespace qv::cli {

std::vector<std::string> kept_chain_networks(const std::filesystem::path& dir) {
    constexpr std::string_view suffix = ".chain";
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The full length must be 64 + 6 = 70, so the substr below takes exactly the digits.
        if (!is_utf8(name) || name.size() != 64 + suffix.size() || !name.ends_with(suffix)) continue;
        auto bytes = from_hex(std::string_view(name).substr(0, 64));
        if (!bytes) continue;
        out.push_back(to_hex(*bytes));
    }
    return out;
}

}  // namespace qv::cli
