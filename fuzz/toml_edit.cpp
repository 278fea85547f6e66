// The configuration editor against the daemon's TOML library on arbitrary text: the same
// verdict (but keys deeper than the daemon's bound, which only we refuse), the text rendered
// back byte for byte, and the library's tree unchanged by removing a root key but for that key.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "cli/toml_edit/document.hpp"

namespace {

std::optional<toml::table> library(std::string_view text) {
    // The library recurses on a key's parts: texts that could nest them deeply are not its to judge.
    if (std::count(text.begin(), text.end(), '.') > 2000) return std::nullopt;
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

std::string canonical(const toml::table& t) {
    std::ostringstream out;
    out << toml::toml_formatter(t, toml::format_flags::none);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = qv::cli::toml_parse(text);
    if (std::count(text.begin(), text.end(), '.') > 2000) return 0;
    auto theirs = library(text);
    if (!ours) {
        if (theirs && ours.error().reason.find("nests deeper") == std::string::npos) std::abort();
        return 0;
    }
    if (!theirs || ours->render() != text) std::abort();
    auto keys = ours->keys(ours->root());
    if (keys.empty()) return 0;
    ours->remove(ours->root(), keys.front());
    auto after = library(ours->render());
    if (!after) std::abort();
    theirs->erase(keys.front());
    if (canonical(*after) != canonical(*theirs)) std::abort();
    return 0;
}
