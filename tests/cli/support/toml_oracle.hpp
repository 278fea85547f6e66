#pragma once
// The daemon's TOML library as the oracle of the configuration editor: what it makes of a text,
// its tree in one canonical text (so two trees compare, NaN included), and the editor's logical
// view compared with that tree.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "cli/toml_edit/document.hpp"
#include "control/ticket.hpp"

namespace qv::cli::testing {

// The library's tree of the text, or nullopt when it refuses it. Texts whose keys would nest
// deeper than the daemon's bound are not given to it (it recurses on dotted keys).
std::optional<toml::table> oracle_parse(std::string_view text);
// The tree written out by the library's own formatter: equal trees give equal texts.
std::string canonical(const toml::table& table);
// The tree without the default routes ("0.0.0.0/0", "::/0") of its root [[route]] array, and
// without the key when none is left: what the exit command's edit must make of it.
toml::table without_default_routes(const toml::table& tree);
// "" when the editor's tables, keys, arrays, strings and booleans are those of the library's tree, else
// where they first differ.
std::string view_difference(const TomlDocument& doc, const toml::table& tree);

// The [access] section the attach rewrite writes for the ticket, as a tree.
toml::table ticket_access(const control::AccessTicket& ticket, std::optional<std::string> pin,
                          std::optional<std::string> registrar);
// What the attach rewrite must make of a configuration's tree: the first member-only setting
// it holds ("router", "forwarder", "resolver", "proxy", "vrf"), or the tree of the new text.
std::variant<std::string, toml::table> attached_tree(toml::table tree, const control::AccessTicket& ticket,
                                                     std::optional<std::string> registrar);
// Which of those settings a refusal of the rewrite names; "(no refusal)" for any other text.
std::string refusal_kind(std::string_view message);

// Every configuration text the tests hold: the config fuzz corpus and the editor's, the raw
// string literals of tests/, and the default file the daemon writes.
std::vector<std::string> configuration_corpus();

}  // namespace qv::cli::testing
