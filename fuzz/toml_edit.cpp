// The configuration editor against the daemon's TOML library on arbitrary text: the same
// verdict (but keys deeper than the daemon's bound, which only we refuse), the text rendered
// back byte for byte, and edits that change the library's tree as the same edit of the tree;
// the attach rewrite refuses or rewrites as a model on the library's tree says.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/attach_rewrite.hpp"
#include "cli/config_edit.hpp"
#include "cli/support/toml_oracle.hpp"
#include "cli/toml_edit/document.hpp"

using namespace qv::cli;
using qv::cli::testing::canonical;
using qv::cli::testing::oracle_parse;

namespace {

// The library's tree of the edited document equals `want`.
void expect(const TomlDocument& edited, const toml::table& want) {
    auto after = oracle_parse(edited.render());
    if (!after || canonical(*after) != canonical(want)) std::abort();
}

// A ticket with a router of each shape: a relay and direct addresses, and neither.
const qv::control::AccessTicket& ticket() {
    static const qv::control::AccessTicket t = [] {
        qv::control::AccessTicket made;
        made.network.fill(0xab);
        made.ipv4 = qv::IpPrefix::parse("100.64.0.9/24");
        qv::control::TicketRouter r1{"r1", {}, "https://relay.example.net/", {}};
        r1.id.fill(1);
        r1.direct = {*qv::SocketAddr::parse("192.0.2.1:7842"), *qv::SocketAddr::parse("[2001:db8::1]:7842")};
        qv::control::TicketRouter r2{"gw", {}, std::nullopt, {}};
        r2.id.fill(2);
        made.routers = {r1, r2};
        return made;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ours = toml_parse(text);
    // Over the daemon's size bound only we refuse, by design; the library recurses on deep keys.
    if (size > kTomlTextLimit || std::count(text.begin(), text.end(), '.') > 2000) return 0;
    auto theirs = oracle_parse(text);
    if (!ours) {
        if (theirs && ours.error().reason.find("nests deeper") == std::string::npos) std::abort();
        return 0;
    }
    if (!theirs || ours->render() != text || !testing::view_difference(*ours, *theirs).empty()) std::abort();
    // Each root key: removed; a section given a new string; an array of tables' last element
    // moved first.
    for (const std::string& key : ours->keys(ours->root())) {
        auto node = *ours->find(ours->root(), key);
        TomlDocument edited = *ours;
        toml::table want = *theirs;
        switch (ours->kind(node)) {
        case TomlKind::section:
            if (!edited.set_string(node, "pin", "p\"\\\x01")) std::abort();
            want[key].as_table()->insert_or_assign("pin", "p\"\\\x01");
            break;
        case TomlKind::array_of_tables: {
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
        expect(edited, want);
    }
    // The exit command's edit: the default routes go, the other routes stay in order.
    if (ours->kind_of(ours->root(), "route") == TomlKind::array_of_tables) {
        TomlDocument edited = *ours;
        if (!cli_config_drop_default_routes(edited)) std::abort();
        expect(edited, testing::without_default_routes(*theirs));
    }
    auto rewritten = attach_rewrite_config(text, ticket(), std::nullopt);
    auto want = testing::attached_tree(*theirs, ticket(), std::nullopt);
    if (const auto* refusal = std::get_if<std::string>(&want)) {
        if (rewritten || testing::refusal_kind(rewritten.error().joined()) != *refusal) std::abort();
    } else {
        if (!rewritten) std::abort();
        auto after = oracle_parse(rewritten->text);
        if (!after || canonical(*after) != canonical(std::get<toml::table>(want))) std::abort();
    }
    return 0;
}
