// The configuration editor against the daemon's TOML library on arbitrary text: the same
// verdict (but keys deeper than the daemon's bound, which only we refuse), the text rendered
// back byte for byte, and edits that change the library's tree as the same edit of the tree.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "cli/config_edit.hpp"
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
    // Over the daemon's size bound only we refuse, by design.
    if (size > qv::cli::kTomlTextLimit || std::count(text.begin(), text.end(), '.') > 2000) return 0;
    auto theirs = library(text);
    if (!ours) {
        if (theirs && ours.error().reason.find("nests deeper") == std::string::npos) std::abort();
        return 0;
    }
    if (!theirs || ours->render() != text) std::abort();
    // Each root key: removed; a section given a new string; an array of tables' last element
    // moved first. The library's tree of the result is its tree of the input so changed.
    for (const std::string& key : ours->keys(ours->root())) {
        auto node = *ours->find(ours->root(), key);
        qv::cli::TomlDocument edited = *ours;
        toml::table want = *theirs;
        switch (ours->kind(node)) {
        case qv::cli::TomlKind::section:
            if (!edited.set_string(node, "pin", "p\"\\\x01")) std::abort();
            want[key].as_table()->insert_or_assign("pin", "p\"\\\x01");
            break;
        case qv::cli::TomlKind::array_of_tables: {
            const std::size_t last = ours->elements(node).size() - 1;
            edited.move_element_first(node, last);
            const toml::array& list = *theirs->get_as<toml::array>(key);
            toml::array reordered;
            reordered.push_back(*list[last].as_table());
            for (std::size_t k = 0; k < last; ++k) reordered.push_back(*list[k].as_table());
            want.insert_or_assign(key, std::move(reordered));
            break;
        }
        default: edited.remove(edited.root(), key); want.erase(key);
        }
        auto after = library(edited.render());
        if (!after || canonical(*after) != canonical(want)) std::abort();
    }
    // The exit command's edit: the default routes go, the other routes stay in order.
    if (ours->kind_of(ours->root(), "route") == qv::cli::TomlKind::array_of_tables) {
        qv::cli::TomlDocument edited = *ours;
        if (!qv::cli::cli_config_drop_default_routes(edited)) std::abort();
        toml::table want = *theirs;
        toml::array kept;
        for (const toml::node& route : *theirs->get_as<toml::array>("route")) {
            auto prefix = route.as_table()->get_as<std::string>("prefix");
            if (!prefix || (prefix->get() != "0.0.0.0/0" && prefix->get() != "::/0"))
                kept.push_back(*route.as_table());
        }
        if (kept.empty()) {
            want.erase("route");
        } else {
            want.insert_or_assign("route", std::move(kept));
        }
        auto after = library(edited.render());
        if (!after || canonical(*after) != canonical(want)) std::abort();
    }
    return 0;
}
