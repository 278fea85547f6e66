#pragma once
// The edits of the daemon's configuration that the exit and attach commands share, on its text
// through the lossless TOML editor (cli/toml_edit/document.hpp).
//
// Terms: the configuration text is the whole file; a table text is a whole table a command
// writes itself, header line first, ending with a line end, and always appended at the end.
// Each edit parses its text afresh; a parse failure is `cli_config_error`.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/toml_edit/document.hpp"

namespace qv::cli {

// "the configuration" over the editor's "line {}, column {}: {}".
Error cli_config_error(const TomlParseError& error);
// The parse of a configuration text, its failure as `cli_config_error`.
Result<TomlDocument> cli_config_parse(std::string_view text);

// The text as a new TOML string value (a basic string, with the escapes TOML requires).
std::string cli_config_toml_string(std::string_view text);

// The text without its trailing white space, a blank line and the table; the table alone when
// the text is white space only.
std::string cli_config_append_table(std::string_view text, std::string_view table);

// Sets `pin` of the `[access]` section to the name (in place when there is one, else as its
// last key-value line), or removes it without a name. "[access] in the configuration" when
// `access` is not a section with keys.
Result<std::string> cli_config_set_access_pin(std::string_view text, std::optional<std::string_view> name);

// Moves the first `[[access.router]]` named `name` in front of the others, with its sub-tables.
Result<std::string> cli_config_put_router_first(std::string_view text, std::string_view name);

// Whether an element of `[[route]]` stays: one whose `prefix` is the string "0.0.0.0/0" or
// "::/0" is a default route and goes, its leading text appended to `collected` when it holds
// more than white space.
bool cli_config_keep_non_default_route(const TomlDocument& doc, TomlNode element, std::string& collected);

// The document's trailing text becomes `text` followed by the old one.
void cli_config_prepend_trailing(TomlDocument& doc, std::string_view text);

// Drops every default route of the root `[[route]]` array, keeping the comments above them:
// above the first route left, or at the end of the file when none is left (the key goes then).
// Fails with "`route` in the configuration is not a list of tables" for any other kind of
// `route`; without one nothing changes.
Status cli_config_drop_default_routes(TomlDocument& doc);

// The table under a root key, however it is written (a section, implied by a sub-table, dotted
// or inline); none for an array of tables, a value or no key.
std::optional<TomlNode> cli_config_table(const TomlDocument& doc, std::string_view key);

}  // namespace qv::cli
