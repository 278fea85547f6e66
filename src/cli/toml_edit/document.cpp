// The document's look-ups and edits, on items and nodes together.
//
// An item belongs to a node's subtree when the node it defines (a key-value's value, a header's
// table) lies below that node; removing a key removes exactly those items. Moving an element of
// an array of tables moves its items, wherever they stand, to just before the first element's
// header, so its sub-table headers follow it again. An item moved away from the end of the file,
// or with a line added after it, gets the line end it lacked.

#include "cli/toml_edit/document.hpp"

#include <algorithm>
#include <iterator>

#include "base/text.hpp"

namespace qv::cli {

namespace {

// An empty key is not bare: `set_string` then writes it through `toml_basic_string` as `""`, the
// only form TOML has for it.
bool bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// A "\r\n" ending counts too, as only the last byte is looked at; so `end_line` leaves such lines
// alone and can be called twice without harm.
bool has_line_end(const std::string& text) { return !text.empty() && text.back() == '\n'; }
void end_line(std::string& text) {
    if (!has_line_end(text)) text += '\n';
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    // `utf8_lossy` runs first so that the decoding has well-formed text to work on; should it fail
    // all the same, the result is an empty string, `""`.
    std::u32string chars = utf8_decode(utf8_lossy(text)).value_or(std::u32string());
    std::string out = "\"";
    for (char32_t c : chars) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
            else utf8_append(out, c);
        }
    }
    out += '"';
    return out;
}

// Only keys of tables are in `index_`. Elements of arrays sit in `children` under an empty key and
// are never found here.
std::optional<std::uint32_t> TomlDocument::child(std::uint32_t table, std::string_view key) const {
    auto it = index_.find({table, std::string(key)});
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

void TomlDocument::attach(std::uint32_t parent, std::string key, std::uint32_t node) {
    // `emplace` keeps an entry that already exists, so callers make sure the key is free first;
    // otherwise `children` would list it twice while look-ups still gave the old node. The key is
    // copied here because the next line moves it.
    index_.emplace(std::pair(parent, key), node);
    nodes_[parent].children.emplace_back(std::move(key), node);
}

std::optional<TomlNode> TomlDocument::find(TomlNode table, std::string_view key) const {
    if (table.id >= nodes_.size() || nodes_[table.id].kind != NodeKind::table) return std::nullopt;
    auto c = child(table.id, key);
    if (!c) return std::nullopt;
    return TomlNode{*c};
}

TomlKind TomlDocument::kind(TomlNode node) const {
    // Ids are never reused, so a handle kept across a removal answers `missing` rather than naming
    // some other node.
    if (node.id >= nodes_.size() || nodes_[node.id].removed) return TomlKind::missing;
    return nodes_[node.id].written;
}

TomlKind TomlDocument::kind_of(TomlNode table, std::string_view key) const {
    auto n = find(table, key);
    return n ? kind(*n) : TomlKind::missing;
}

std::optional<std::string> TomlDocument::string_of(TomlNode node) const {
    if (node.id >= nodes_.size() || nodes_[node.id].kind != NodeKind::string) return std::nullopt;
    return nodes_[node.id].text;
}

std::optional<bool> TomlDocument::bool_of(TomlNode node) const {
    if (node.id >= nodes_.size() || nodes_[node.id].kind != NodeKind::other) return std::nullopt;
    // The parser stores a word only for `true` and `false`; numbers and dates share this node kind
    // with an empty text and fall through to nullopt.
    const std::string& word = nodes_[node.id].text;
    if (word == "true") return true;
    if (word == "false") return false;
    return std::nullopt;
}

std::optional<std::string> TomlDocument::string_at(TomlNode table, std::string_view key) const {
    auto n = find(table, key);
    return n ? string_of(*n) : std::nullopt;
}

std::vector<std::string> TomlDocument::keys(TomlNode table) const {
    std::vector<std::string> r;
    if (table.id >= nodes_.size() || nodes_[table.id].kind != NodeKind::table) return r;
    for (const auto& [key, id] : nodes_[table.id].children) r.push_back(key);
    return r;
}

std::vector<TomlNode> TomlDocument::elements(TomlNode array) const {
    std::vector<TomlNode> r;
    // An array of inline tables written as a value, `x = [{a = 1}]`, is a different kind and gives
    // no elements.
    if (kind(array) != TomlKind::array_of_tables) return r;
    for (const auto& [key, id] : nodes_[array.id].children) r.push_back(TomlNode{id});
    return r;
}

// Climbs the parent links, and a node counts as below itself. The root is its own parent, so
// without the stop at 0 the climb would not end.
bool TomlDocument::below(std::uint32_t node, std::uint32_t top) const {
    while (true) {
        if (node == top) return true;
        if (node == 0) return false;
        node = nodes_[node].parent;
    }
}

std::optional<std::size_t> TomlDocument::header_item(std::uint32_t table) const {
    // Rebuilt on demand: nodes are added but never erased, so a cleared index differs in size from
    // `nodes_` and is seen as stale. An edit that shifts items without adding a node must
    // therefore clear it itself.
    if (header_index_.size() != nodes_.size()) {
        header_index_.assign(nodes_.size(), kNoItem);
        for (std::size_t k = 0; k < items_.size(); ++k)
            if (items_[k].kind != ItemKind::key_value) header_index_[items_[k].node] = k;
    }
    if (table >= header_index_.size() || header_index_[table] == kNoItem) return std::nullopt;
    return header_index_[table];
}

// Works in three steps: mark the nodes, sort the items by those marks in one pass, then unlink the
// marked nodes from their parents. The nodes stay in `nodes_`, so the ids of all others remain
// valid.
std::string TomlDocument::remove_subtrees(const std::vector<std::uint32_t>& tops) {
    std::vector<std::uint32_t> parents;
    for (std::uint32_t top : tops) {
        forget_below(top);
        nodes_[top].removed = true;
        parents.push_back(nodes_[top].parent);
    }
    std::string taken, carried;
    std::vector<Item> kept;
    for (Item& item : items_) {
        if (!nodes_[item.node].removed) {
            item.leading = carried + item.leading;
            carried.clear();
            kept.push_back(std::move(item));
        } else if (item.kind != ItemKind::key_value) {
            // A removed header hands its leading text to the caller. A key-value line whose
            // section goes too matches neither this branch nor the next, and its leading text is
            // dropped with it.
            taken += item.leading;
        } else if (!nodes_[item.owner].removed) {
            // With `# a`, `x = 1`, `y = 2` on three lines, removing x leaves `# a` in front of y.
            // If no kept item follows, the text ends up before the trailing text.
            carried += item.leading;  // comments above a removed line of a section that stays
        }
    }
    trailing_ = carried + trailing_;
    items_ = std::move(kept);
    header_index_.clear();
    // Unlink the nodes from their parents; their subtrees are unreachable from then on.
    std::sort(parents.begin(), parents.end());
    // Several elements of one array share a parent; without duplicates its children are scanned
    // once.
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (std::uint32_t p : parents) {
        auto& children = nodes_[p].children;
        std::erase_if(children, [&](const auto& c) {
            if (!nodes_[c.second].removed) return false;
            // Array elements have no index entry, so only a table's keys are erased from it.
            if (nodes_[p].kind == NodeKind::table) index_.erase({p, c.first});
            return true;
        });
    }
    return taken;
}

// Marks everything under `top` but not `top` itself: `remove_subtrees` marks that separately, and
// `set_string` keeps the node for its new value. The explicit stack keeps deep nesting off the
// call stack.
void TomlDocument::forget_below(std::uint32_t top) {
    std::vector<std::uint32_t> stack{top};
    while (!stack.empty()) {
        std::uint32_t n = stack.back();
        stack.pop_back();
        for (const auto& [key, id] : nodes_[n].children) {
            if (nodes_[n].kind == NodeKind::table) index_.erase({n, key});
            nodes_[id].removed = true;
            stack.push_back(id);
        }
    }
}

std::string TomlDocument::remove(TomlNode table, std::string_view key) {
    auto n = find(table, key);
    if (!n) return std::string();
    return remove_subtrees({n->id});
}

std::string TomlDocument::remove_element(TomlNode array, std::size_t index) {
    return remove_elements(array, {index});
}

std::string TomlDocument::remove_elements(TomlNode array, const std::vector<std::size_t>& indices) {
    auto list = elements(array);
    std::vector<std::uint32_t> tops;
    for (std::size_t k : indices)
        if (k < list.size()) tops.push_back(list[k].id);
    // Duplicates must go before the count is compared with the list: indices {0, 0} on an array of
    // two would otherwise look like all its elements and remove the whole key.
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    if (tops.empty()) return std::string();
    // With its last elements the key goes too.
    if (tops.size() == list.size()) return remove_subtrees({array.id});
    return remove_subtrees(tops);
}

void TomlDocument::move_element_first(TomlNode array, std::size_t index) {
    auto list = elements(array);
    if (index == 0 || index >= list.size()) return;
    const std::uint32_t moved = list[index].id;
    std::vector<Item> moving, rest;
    // Both parts keep their file order, so the moved element's header still comes before its own
    // keys and sub-tables.
    for (Item& item : items_) (below(item.node, moved) ? moving : rest).push_back(std::move(item));
    items_ = std::move(rest);
    header_index_.clear();
    // The position is looked up among the remaining items, so the index is cleared before, because
    // the split shifted them, and again after, because the insertion will.
    auto at = header_item(list[0].id);
    header_index_.clear();
    // Without a line end, the first element's header would land on the same line as the last moved
    // item.
    for (Item& item : moving) end_line(item.text);
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at.value_or(items_.size())),
                  std::make_move_iterator(moving.begin()), std::make_move_iterator(moving.end()));
    auto& children = nodes_[array.id].children;
    // Keeps the nodes in step with the items: with elements a, b, c, d and index 2 the order
    // becomes c, a, b, d.
    std::rotate(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(index),
                children.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

Status TomlDocument::set_string(TomlNode section, std::string_view key, std::string_view value) {
    if (section.id != 0 && kind(section) != TomlKind::section)
        return fail("only a table with its own header takes a new key");
    const std::string written = toml_basic_string(value);
    if (auto existing = child(section.id, key)) {
        for (Item& item : items_)
            if (item.kind == ItemKind::key_value && item.owner == section.id && item.node == *existing) {
                // Only the value's bytes change, so indent, key spelling and comment survive. In
                // `port = 80` the value spans 7 to 9; writing `"x"` there moves `value_end` to 10.
                item.text.replace(item.value_begin, item.value_end - item.value_begin, written);
                item.value_end = item.value_begin + written.size();
                // Has to run while the node still has its old kind and children, since it reads
                // both to drop the index entries of an inline table being overwritten.
                forget_below(*existing);
                Node& n = nodes_[*existing];
                n.kind = NodeKind::string;
                n.written = TomlKind::value;
                n.text = std::string(value);
                n.children.clear();
                return {};
            }
        // Reached when the key is, say, a dotted table or has its own header. This rebuilds
        // `items_` and frees the key in `index_`, so it comes before the search for a position and
        // before `attach`.
        remove_subtrees({*existing});
    }
    // After the section's last key-value line, or its header when it has none.
    std::optional<std::size_t> after;
    // A key-value line replaces any earlier choice, a header counts only while nothing is chosen.
    // For a root without key-values nothing is found, and the new line goes before all items,
    // where no header can claim it.
    for (std::size_t k = 0; k < items_.size(); ++k) {
        const Item& item = items_[k];
        if ((item.kind == ItemKind::key_value && item.owner == section.id) ||
            (item.kind != ItemKind::key_value && item.node == section.id && !after))
            after = k;
    }
    Item line;
    line.kind = ItemKind::key_value;
    std::string eol = "\n";
    if (after) {
        Item& before = items_[*after];
        // Comes before the line-end test, so a last line that lacked its end is completed with
        // "\n" and the new line follows the same style.
        end_line(before.text);
        if (before.text.ends_with("\r\n")) eol = "\r\n";
        // The indent is copied from a neighbouring key only, not from a header, whose indent may
        // differ from that of its keys.
        if (before.kind == ItemKind::key_value)
            line.text = before.text.substr(0, before.text.find_first_not_of(" \t"));
    }
    line.text += bare_key(key) ? std::string(key) : toml_basic_string(key);
    line.text += " = ";
    line.value_begin = line.text.size();
    line.text += written;
    line.value_end = line.text.size();
    line.text += eol;
    nodes_.push_back(Node{NodeKind::string, TomlKind::value, section.id, false, std::string(value), {}});
    const auto id = static_cast<std::uint32_t>(nodes_.size() - 1);
    attach(section.id, std::string(key), id);
    line.owner = section.id;
    line.node = id;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(after ? *after + 1 : 0), std::move(line));
    header_index_.clear();
    return {};
}

std::string TomlDocument::leading(TomlNode table) const {
    auto k = header_item(table.id);
    return k ? items_[*k].leading : std::string();
}

void TomlDocument::set_leading(TomlNode table, std::string text) {
    // The text is stored unchecked and rendered right before the header's indent, so it should
    // hold whole blank or comment lines, each with its line end.
    if (auto k = header_item(table.id)) items_[*k].leading = std::move(text);
}

// Adds no separators of its own: every item but the last must carry its line end, which is why the
// edits call `end_line`.
std::string TomlDocument::render() const {
    std::string out = prefix_;
    for (const Item& item : items_) {
        out += item.leading;
        out += item.text;
    }
    out += trailing_;
    return out;
}

}  // namespace qv::cli
