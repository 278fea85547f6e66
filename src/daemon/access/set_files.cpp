/*
 * Parses prefix sets from text at two levels of strictness. set_text_parse takes only the exact
 * canonical bytes with the expected hash, while read_configured_sets accepts any file that parses
 * and takes the hash the parser gives. The configured sets come back in entry order, and the first
 * failure discards the whole list.
 */
#include "daemon/access/set_files.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::daemon::access {

Result<control::PrefixSet> set_text_parse(std::string_view bytes, const SetHash& expected) {
    if (!is_utf8(bytes)) return fail("not text");
    auto parsed = control::prefix_set_parse(bytes);
    if (!parsed) return fail(parsed.error().to_string());
    const std::span<const IpPrefix> prefixes(parsed->prefixes.begin(), parsed->prefixes.end());
    // The set is rendered again and compared byte for byte, so text that parses to the right
    // prefixes but is written differently is refused.
    if (parsed->hash != expected || control::prefix_set_text(prefixes) != bytes)
        return fail("not a set's canonical form");
    return std::move(*parsed);
}

Result<std::vector<Set>> read_configured_sets(const std::vector<config::SetConfig>& entries) {
    std::vector<Set> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        const std::string where = fmt::format("{}, {}", entry.name, path_text(entry.prefixes));
        auto text = read_text_file(entry.prefixes, kSetFileLimit);
        if (!text) {
            // The reader's own "reading {path}" would say the path twice.
            Error e(text.error().root(), text.error().os_error());
            return std::unexpected(std::move(e).context(fmt::format("reading the set {}", where)));
        }
        auto parsed = control::prefix_set_parse(*text);
        if (!parsed)
            return std::unexpected(
                Error(parsed.error().to_string()).context(fmt::format("the set {}", where)));
        out.push_back(Set{entry.name, std::move(parsed->prefixes), parsed->hash});
    }
    return out;
}

}  // namespace qv::daemon::access
