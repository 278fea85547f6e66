#pragma once
// The configuration as an editable TOML document that renders back byte for byte.
//
// Terms:
// - item: one statement of the file as written: a root or section key-value line (a multi-line
//   value spans lines) or a `[table]` / `[[array]]` header line, from its indent to its line end
//   ("\n", "\r\n", or nothing at the end of the file), its comment included.
// - leading text: the blank and comment lines between the item before and this one.
// - trailing text: what follows the last item (blank lines, comments, white space).
// - node: the logical view that TOML 1.0 makes of the items: tables (however written), arrays,
//   arrays of tables and their element tables, scalar values. A header `[a.b]` before `[a]`,
//   dotted and quoted keys naming one table and `[x.y]` under the last `[[x]]` all resolve here.
// - section: a table opened by a `[header]`; its key-value lines follow the header.
//
// Steps: `toml_parse` reads the text once, without recursion (arrays and inline tables on an
// explicit stack), into items and nodes, and refuses what the daemon's TOML reader refuses.
// Edits change items and nodes together; `render` joins leading texts, items and the trailing
// text. Parts of items an edit does not touch keep their bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/toml_depth.hpp"

namespace qv::cli {

// The daemon's reader takes at most this much text and keys nested this deep (header, dotted
// parts and enclosing inline tables together); the editor judges by the same bounds.
inline constexpr std::size_t kTomlTextLimit = std::size_t(4) << 20;
using qv::kTomlMaxKeyDepth;
// Arrays and inline tables nest at most this deep (a value inside them counts too), as in the
// daemon's TOML library.
inline constexpr std::size_t kTomlMaxValueDepth = 256;

// Where the text stops being TOML and why. Lines and columns count from 1; columns in
// characters.
struct TomlParseError {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string reason;
    // "line {}, column {}: {}" with the reason's control characters escaped.
    std::string message() const;
};

// What a key holds, as the edits tell tables apart by how they are written.
enum class TomlKind {
    missing,
    section,          // a table with its own [header]
    implicit_table,   // a table only named by its sub-tables' headers
    dotted_table,     // a table made by dotted keys (a.b = 1)
    inline_table,     // { … }
    array_of_tables,  // [[…]]
    value,            // a string, number, boolean, date or array written as a value
};

// A node of the logical view; valid for the document that gave it until that node is removed.
struct TomlNode {
    std::uint32_t id = 0;
    friend bool operator==(TomlNode, TomlNode) = default;
};

class TomlDocument {
public:
    TomlNode root() const { return TomlNode{0}; }

    // The node under `key` of `table` (a table of any kind), or nullopt.
    std::optional<TomlNode> find(TomlNode table, std::string_view key) const;
    TomlKind kind(TomlNode node) const;
    TomlKind kind_of(TomlNode table, std::string_view key) const;
    // The text of a string value; nullopt for any other node.
    std::optional<std::string> string_of(TomlNode node) const;
    // The value of a boolean; nullopt for any other node.
    std::optional<bool> bool_of(TomlNode node) const;
    // `find` then `string_of`.
    std::optional<std::string> string_at(TomlNode table, std::string_view key) const;
    // The keys of a table in the order they were first written.
    std::vector<std::string> keys(TomlNode table) const;
    // The element tables of an array of tables, in order; empty for any other node.
    std::vector<TomlNode> elements(TomlNode array) const;

    // Puts a string under `key` of `section` (the root or a table with its own header). A key
    // written as a key-value line of the section keeps its place and only its value changes; a
    // key written otherwise is removed first; a new key becomes the section's last key-value
    // line. Fails when `section` is not written as a section.
    Status set_string(TomlNode section, std::string_view key, std::string_view value);

    // Removes `key` of `table` with everything below it: its key-value lines, headers and their
    // sections. Comment lines above removed key-value lines of a section that stays keep their
    // place; the leading texts of removed headers are returned, in file order, and the caller
    // decides where they go. Nothing is removed (and "" returned) when the key is missing.
    std::string remove(TomlNode table, std::string_view key);
    // Removes element `index` of an array of tables with its sub-tables and returns the leading
    // texts of their headers, its own first; the array's key goes too with its last element.
    std::string remove_element(TomlNode array, std::size_t index);
    // The same for several elements at once, in one pass over the file.
    std::string remove_elements(TomlNode array, const std::vector<std::size_t>& indices);
    // Moves element `index` of an array of tables, with its sub-tables, in front of the first.
    void move_element_first(TomlNode array, std::size_t index);

    // The leading text of a table written with a header (a section or an element of an array of
    // tables); "" for other nodes, and setting it there does nothing.
    std::string leading(TomlNode table) const;
    void set_leading(TomlNode table, std::string text);
    const std::string& trailing() const { return trailing_; }
    void set_trailing(std::string text) { trailing_ = std::move(text); }

    std::string render() const;

    // The representation, open to the parser and to the tests that compare it with the library's.
    enum class ItemKind : std::uint8_t { key_value, table_header, array_header };
    struct Item {
        ItemKind kind = ItemKind::key_value;
        std::string leading;
        std::string text;                            // the statement from its indent through its line end
        std::size_t value_begin = 0, value_end = 0;  // a key-value's value within `text`
        std::uint32_t owner = 0;  // key-value: the table of its section; header: the node opened
        std::uint32_t node = 0;   // key-value: its value's node; header: the table it opens
    };
    enum class NodeKind : std::uint8_t { table, array, string, other };
    struct Node {
        NodeKind kind = NodeKind::table;
        TomlKind written = TomlKind::implicit_table;
        std::uint32_t parent = 0;
        bool removed = false;
        std::string text;                                             // a string's value, a boolean's word
        std::vector<std::pair<std::string, std::uint32_t>> children;  // keys, or elements in order
    };
    std::string prefix_;  // a byte-order mark before everything
    std::vector<Item> items_;
    std::vector<Node> nodes_;
    std::string trailing_;
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> index_;  // (table, key) -> node

    std::optional<std::uint32_t> child(std::uint32_t table, std::string_view key) const;
    void attach(std::uint32_t parent, std::string key, std::uint32_t node);

private:
    bool below(std::uint32_t node, std::uint32_t top) const;
    std::string remove_subtrees(const std::vector<std::uint32_t>& tops);
    void forget_below(std::uint32_t top);  // unlinks and marks removed all below `top`
    std::optional<std::size_t> header_item(std::uint32_t table) const;
    static constexpr std::size_t kNoItem = static_cast<std::size_t>(-1);
    mutable std::vector<std::size_t> header_index_;  // node -> its header's item; empty when stale
};

// The text as a document, or where and why it is no TOML the daemon reads.
std::expected<TomlDocument, TomlParseError> toml_parse(std::string_view text);

// The editor's form of a new string value: a basic string in double quotes, with a double
// quote, a backslash and every control character escaped. Bytes that are not UTF-8 become
// U+FFFD, so the file stays valid TOML.
std::string toml_basic_string(std::string_view text);

}  // namespace qv::cli
