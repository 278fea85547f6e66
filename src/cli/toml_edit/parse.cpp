// Reading TOML 1.0 into a document, judged as the daemon's reader judges it.
//
// Steps: refuse text over the size bound or not UTF-8; then one pass over the lines. Blank and
// comment lines gather into the next item's leading text. A line that starts with "[" is a
// header: its key resolves to a table (creating the implicit ones on the way, descending into
// the last element of an array of tables). Any other line is a key-value of the current
// section: its dotted key resolves from the section's table, and its value is read by
// `read_value` on an explicit stack of open arrays and inline tables, so nesting costs heap,
// not stack. What is left after the last item is the trailing text.
//
// Tables remember how they were made (`TomlKind`), which is what TOML's rules on defining a
// table twice depend on: a header may name an implicit table once (when it holds only tables),
// may pass through tables made by dotted keys but not define one; dotted keys extend the tables
// they made and implicit ones; inline tables and arrays written as values take nothing more.
// These are the daemon's library's rules, a little wider than TOML 1.0's on implicit tables.

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"
#include "cli/toml_edit/document.hpp"

namespace qv::cli {

std::string TomlParseError::message() const {
    return fmt::format("line {}, column {}: {}", line, column, escape_controls(reason));
}

namespace {

using Kind = TomlDocument::NodeKind;

bool is_bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// What may follow a value inside an array or inline table, or end its line.
bool is_scalar_char(char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }

// Digits of `base` with single underscores between them, as TOML writes numbers; at most 128
// digits, as the daemon's library reads them.
bool digits_ok(std::string_view s, int base) {
    if (s.empty()) return false;
    auto ok = [&](char c) {
        if (base == 16) return is_hex(c);
        if (base == 8) return c >= '0' && c <= '7';
        if (base == 2) return c == '0' || c == '1';
        return is_digit(c);
    };
    std::size_t count = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '_') {
            if (k == 0 || k + 1 == s.size() || !ok(s[k - 1]) || !ok(s[k + 1])) return false;
        } else if (!ok(s[k])) {
            return false;
        } else {
            ++count;
        }
    }
    return count <= 128;
}

std::string without_underscores(std::string_view s) {
    std::string r;
    for (char c : s)
        if (c != '_') r += c;
    return r;
}

bool integer_ok(std::string_view t) {
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
        const int base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
        if (!digits_ok(t.substr(2), base)) return false;
        std::string d = without_underscores(t.substr(2));
        std::size_t first = d.find_first_not_of('0');
        if (first == std::string::npos) return true;
        errno = 0;
        unsigned long long v = std::strtoull(d.c_str() + first, nullptr, base);
        return errno == 0 && v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    }
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (!digits_ok(t, 10)) return false;
    if (t.size() > 1 && t[0] == '0') return false;
    std::string d = without_underscores(t);
    if (d.size() > 19) return false;
    unsigned long long v = std::strtoull(d.c_str(), nullptr, 10);
    const unsigned long long max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    return d.size() < 19 || v <= max + (negative ? 1 : 0);
}

bool float_ok(std::string_view t) {
    std::string_view body = t;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body == "inf" || body == "nan") return true;
    std::size_t e = body.find_first_of("eE");
    std::string_view mant = body.substr(0, e);
    std::string_view exp = e == std::string_view::npos ? std::string_view() : body.substr(e + 1);
    std::size_t dot = mant.find('.');
    std::string_view whole = mant.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    if (e == std::string_view::npos && dot == std::string_view::npos) return false;
    if (!digits_ok(whole, 10) || (whole.size() > 1 && whole[0] == '0')) return false;
    if (dot != std::string_view::npos && !digits_ok(frac, 10)) return false;
    if (e != std::string_view::npos) {
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
        if (!digits_ok(exp, 10)) return false;
    }
    std::string d = without_underscores(body);
    if (d.size() > 128) return false;
    // The library reads the number with the C locale's stream: beyond the range of a double
    // it refuses; below it, it takes zero or a subnormal.
    double v = std::strtod(d.c_str(), nullptr);
    return !std::isinf(v);
}

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool date_ok(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2)))
        return false;
    const int year = std::atoi(std::string(s.substr(0, 4)).c_str());
    const int month = two(s, 5), day = two(s, 8);
    if (month < 1 || month > 12) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = month == 2                                                ? (leap ? 29 : 28)
                     : (month == 4 || month == 6 || month == 9 || month == 11) ? 30
                                                                               : 31;
    return day >= 1 && day <= days;
}

// HH:MM:SS with an optional fraction of at most 64 digits; `rest` gets what follows.
bool time_ok(std::string_view s, std::string_view& rest) {
    if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
    if (!all_digits(s.substr(0, 2)) || !all_digits(s.substr(3, 2)) || !all_digits(s.substr(6, 2)))
        return false;
    if (two(s, 0) > 23 || two(s, 3) > 59 || two(s, 6) > 59) return false;
    std::size_t k = 8;
    if (k < s.size() && s[k] == '.') {
        std::size_t start = ++k;
        while (k < s.size() && is_digit(s[k])) ++k;
        if (k == start || k - start > 64) return false;
    }
    rest = s.substr(k);
    return true;
}

bool datetime_ok(std::string_view t) {
    std::string_view rest;
    if (t.size() >= 3 && t[2] == ':') return time_ok(t, rest) && rest.empty();
    if (t.size() == 10) return date_ok(t);
    if (t.size() < 11 || !date_ok(t.substr(0, 10))) return false;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    if (!time_ok(t.substr(11), rest)) return false;
    if (rest.empty() || rest == "Z" || rest == "z") return true;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
    if (!all_digits(rest.substr(1, 2)) || !all_digits(rest.substr(4, 2))) return false;
    return two(rest, 1) <= 23 && two(rest, 4) <= 59;
}

bool scalar_ok(std::string_view t) {
    if (t == "true" || t == "false") return true;
    return integer_ok(t) || float_ok(t) || datetime_ok(t);
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::expected<TomlDocument, TomlParseError> run() {
        if (s_.size() > kTomlTextLimit)
            return std::unexpected(
                TomlParseError{1, 1,
                               fmt::format("the text is longer than the {} bytes a configuration may have",
                                           kTomlTextLimit)});
        if (!is_utf8(s_)) {
            std::size_t at = 0;
            while (at < s_.size()) {
                auto c = utf8_front(s_.substr(at));
                if (!c) break;
                at += c->size;
            }
            fail(at, "the text is not UTF-8");
            return std::unexpected(*error_);
        }
        doc_.nodes_.push_back(TomlDocument::Node{Kind::table, TomlKind::section, 0, false, {}, {}});
        depth_.push_back(0);
        if (s_.starts_with("\xEF\xBB\xBF")) {
            doc_.prefix_ = std::string(s_.substr(0, 3));
            i_ = 3;
        }
        lines();
        if (error_) return std::unexpected(*error_);
        return std::move(doc_);
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    TomlDocument doc_;
    std::vector<std::size_t> depth_;  // per node: key parts from the root
    std::optional<TomlParseError> error_;

    bool fail(std::size_t at, std::string reason) {
        if (error_) return false;
        std::uint32_t line = 1;
        std::size_t start = 0;
        at = std::min(at, s_.size());
        for (std::size_t k = 0; k < at; ++k)
            if (s_[k] == '\n') {
                ++line;
                start = k + 1;
            }
        std::uint32_t column = static_cast<std::uint32_t>(utf8_count(s_.substr(start, at - start))) + 1;
        error_ = TomlParseError{line, column, std::move(reason)};
        return false;
    }

    bool eof() const { return i_ >= s_.size(); }
    char at(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    void skip_ws() {
        while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool at_line_end() const { return !eof() && (s_[i_] == '\n' || s_[i_] == '\r'); }
    bool line_end() {
        if (at() == '\n') {
            ++i_;
            return true;
        }
        if (at() == '\r' && at(1) == '\n') {
            i_ += 2;
            return true;
        }
        return fail(i_, "a carriage return without a line feed after it");
    }
    bool control(unsigned char c) const { return (c < 0x20 && c != '\t') || c == 0x7f; }
    bool comment() {
        ++i_;  // '#'
        while (!eof() && s_[i_] != '\n' && s_[i_] != '\r') {
            if (control(static_cast<unsigned char>(s_[i_])))
                return fail(i_, "a control character in a comment");
            ++i_;
        }
        return true;
    }
    // After a statement: white space, a comment, then the line's end or the text's.
    bool end_of_statement() {
        skip_ws();
        if (at() == '#' && !comment()) return false;
        if (eof()) return true;
        if (!at_line_end()) return fail(i_, "more after a statement, where its line should end");
        return line_end();
    }

    void lines() {
        std::size_t lead = i_;
        std::uint32_t section = 0;
        while (!error_) {
            const std::size_t begin = i_;
            skip_ws();
            if (eof()) {
                doc_.trailing_ = std::string(s_.substr(lead));
                return;
            }
            if (at() == '#') {
                if (comment() && !eof()) line_end();
                continue;
            }
            if (at_line_end()) {
                line_end();
                continue;
            }
            TomlDocument::Item item;
            item.leading = std::string(s_.substr(lead, begin - lead));
            bool ok = at() == '[' ? header(item) : key_value(item, section);
            if (!ok || !end_of_statement()) return;
            item.text = std::string(s_.substr(begin, i_ - begin));
            item.value_begin -= std::min(item.value_begin, begin);
            item.value_end -= std::min(item.value_end, begin);
            if (item.kind != TomlDocument::ItemKind::key_value) section = item.node;
            doc_.items_.push_back(std::move(item));
            lead = i_;
        }
    }

    // One part of a key: bare, or a one-line basic or literal string.
    bool key_part(std::string& out) {
        if (is_bare(at())) {
            std::size_t start = i_;
            while (is_bare(at())) ++i_;
            out = std::string(s_.substr(start, i_ - start));
            return true;
        }
        if (at() == '"' || at() == '\'') {
            if (s_.substr(i_, 3) == "\"\"\"" || s_.substr(i_, 3) == "'''")
                return fail(i_, "a key written as a multi-line string");
            return at() == '"' ? basic_string(out) : literal_string(out);
        }
        if (eof() || at_line_end()) return fail(i_, "a key ends where a key part should follow");
        return fail(i_, "a key part should be bare (A-Z a-z 0-9 _ -) or quoted");
    }
    bool key(std::vector<std::string>& parts) {
        while (true) {
            skip_ws();
            const std::size_t start = i_;  // a part too deep is named where it begins
            std::string part;
            if (!key_part(part)) return false;
            parts.push_back(std::move(part));
            if (parts.size() > kTomlMaxKeyDepth)
                return fail(start, fmt::format("a key nests deeper than {} tables", kTomlMaxKeyDepth));
            skip_ws();
            if (at() != '.') return true;
            ++i_;
        }
    }

    std::uint32_t new_node(std::uint32_t parent, Kind kind, TomlKind written) {
        doc_.nodes_.push_back(TomlDocument::Node{kind, written, parent, false, {}, {}});
        depth_.push_back(depth_[parent]);
        return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
    }
    std::uint32_t add_child(std::uint32_t table, const std::string& key, Kind kind, TomlKind written) {
        std::uint32_t n = new_node(table, kind, written);
        depth_[n] = depth_[table] + 1;
        doc_.attach(table, key, n);
        return n;
    }
    bool deep_enough(std::uint32_t table, std::size_t at) {
        if (depth_[table] + 1 <= kTomlMaxKeyDepth) return true;
        return fail(at, fmt::format("a key nests deeper than {} tables", kTomlMaxKeyDepth));
    }
    // A key as messages name it: its parts joined by dots, cut after 100 bytes (a key may be as
    // long as the file).
    static std::string dotted(const std::vector<std::string>& parts, std::size_t n) {
        constexpr std::size_t kShown = 100;
        std::string r;
        for (std::size_t k = 0; k < n && r.size() <= kShown; ++k) {
            if (k) r += '.';
            r += parts[k];
        }
        if (r.size() > kShown) {
            std::size_t cut = kShown;
            while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;
            r = r.substr(0, cut) + "\u2026";
        }
        return r;
    }

    // Whether a table holds tables only (an array whose elements are all tables counts): the
    // daemon's library lets a header define an implicit table that dotted keys gave only tables.
    bool only_tables(std::uint32_t table) const {
        for (const auto& [key, id] : doc_.nodes_[table].children) {
            const auto& n = doc_.nodes_[id];
            if (n.kind == Kind::table) continue;
            if (n.kind != Kind::array || n.children.empty()) return false;
            for (const auto& [k, e] : n.children)
                if (doc_.nodes_[e].kind != Kind::table) return false;
        }
        return true;
    }

    bool header(TomlDocument::Item& item) {
        const std::size_t start = i_;
        const bool array = at(1) == '[';
        i_ += array ? 2 : 1;
        std::vector<std::string> parts;
        if (!key(parts)) return false;
        if (array ? s_.substr(i_, 2) != "]]" : at() != ']')
            return fail(i_, array ? "an array-of-tables header should end with ]]"
                                  : "a table header should end with ]");
        i_ += array ? 2 : 1;
        std::uint32_t cur = 0;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            if (!deep_enough(cur, start)) return false;
            auto c = doc_.child(cur, parts[k]);
            if (!c) {
                cur = add_child(cur, parts[k], Kind::table, TomlKind::implicit_table);
                continue;
            }
            const auto& n = doc_.nodes_[*c];
            if (n.written == TomlKind::array_of_tables) {
                cur = n.children.back().second;
            } else if (n.kind == Kind::table && n.written != TomlKind::inline_table) {
                cur = *c;
            } else {
                return fail(start, fmt::format("{} is already a value, not a table", dotted(parts, k + 1)));
            }
        }
        if (!deep_enough(cur, start)) return false;
        const std::string& last = parts.back();
        auto c = doc_.child(cur, last);
        std::uint32_t opened;
        if (!array) {
            if (!c) {
                opened = add_child(cur, last, Kind::table, TomlKind::section);
            } else if (doc_.nodes_[*c].written == TomlKind::implicit_table && only_tables(*c)) {
                opened = *c;
                doc_.nodes_[opened].written = TomlKind::section;
            } else {
                return fail(start, fmt::format("the table {} is defined twice", dotted(parts, parts.size())));
            }
        } else {
            std::uint32_t list;
            if (!c) {
                list = add_child(cur, last, Kind::array, TomlKind::array_of_tables);
            } else if (doc_.nodes_[*c].written == TomlKind::array_of_tables) {
                list = *c;
            } else {
                return fail(start, fmt::format("{} is already defined, not as an array of tables",
                                               dotted(parts, parts.size())));
            }
            opened = new_node(list, Kind::table, TomlKind::section);
            doc_.nodes_[list].children.emplace_back(std::string(), opened);
        }
        item.kind = array ? TomlDocument::ItemKind::array_header : TomlDocument::ItemKind::table_header;
        item.owner = item.node = opened;
        return true;
    }

    // Resolves a key-value's key in `table`: the table its last part goes in, or nullopt.
    std::optional<std::uint32_t> key_table(std::uint32_t table, const std::vector<std::string>& parts,
                                           std::size_t start) {
        std::uint32_t cur = table;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            if (!deep_enough(cur, start)) return std::nullopt;
            auto c = doc_.child(cur, parts[k]);
            if (!c) {
                cur = add_child(cur, parts[k], Kind::table, TomlKind::dotted_table);
            } else if (doc_.nodes_[*c].written == TomlKind::dotted_table ||
                       doc_.nodes_[*c].written == TomlKind::implicit_table) {
                cur = *c;
            } else {
                fail(start, fmt::format("{} is already defined, and dotted keys cannot add to it",
                                        dotted(parts, k + 1)));
                return std::nullopt;
            }
        }
        if (!deep_enough(cur, start)) return std::nullopt;
        if (doc_.child(cur, parts.back())) {
            fail(start, fmt::format("the key {} is defined twice", dotted(parts, parts.size())));
            return std::nullopt;
        }
        return cur;
    }

    bool key_value(TomlDocument::Item& item, std::uint32_t section) {
        const std::size_t start = i_;
        std::vector<std::string> parts;
        if (!key(parts)) return false;
        if (at() != '=') return fail(i_, "a key should be followed by =");
        ++i_;
        auto table = key_table(section, parts, start);
        if (!table) return false;
        skip_ws();
        item.value_begin = i_;
        auto value = read_value(*table, parts.back());
        if (!value) return false;
        item.value_end = i_;
        item.kind = TomlDocument::ItemKind::key_value;
        item.owner = section;
        item.node = *value;
        return true;
    }

    // A scalar: a string, or a run of number, date and word characters judged as a whole.
    bool scalar(std::uint32_t node) {
        auto& n = doc_.nodes_[node];
        if (at() == '"' || at() == '\'') {
            n.kind = Kind::string;
            std::string text;
            bool ok;
            if (s_.substr(i_, 3) == std::string(3, at())) ok = multi_string(at(), text);
            else ok = at() == '"' ? basic_string(text) : literal_string(text);
            doc_.nodes_[node].text = std::move(text);
            return ok;
        }
        const std::size_t start = i_;
        while (is_scalar_char(at())) ++i_;
        // A date and a time may stand apart by one space.
        if (i_ - start == 10 && at() == ' ' && is_digit(at(1)) && is_digit(at(2)) && at(3) == ':' &&
            date_ok(s_.substr(start, 10))) {
            ++i_;
            while (is_scalar_char(at())) ++i_;
        }
        std::string_view token = s_.substr(start, i_ - start);
        if (token.empty()) {
            if (eof() || at_line_end()) return fail(i_, "a value is missing");
            return fail(i_, "a value should follow here");
        }
        if (!scalar_ok(token)) return fail(start, fmt::format("{} is no TOML value", token));
        if (token == "true" || token == "false") doc_.nodes_[node].text = std::string(token);
        return true;
    }

    // Inside arrays: white space, line ends and comments.
    bool skip_array_space() {
        while (true) {
            skip_ws();
            if (at() == '#') {
                if (!comment()) return false;
            } else if (at_line_end()) {
                if (!line_end()) return false;
            } else {
                return true;
            }
        }
    }

    // A value for `key` of `table`, with every array and inline table in it, on an explicit
    // stack; the node is attached to the table once it is whole.
    std::optional<std::uint32_t> read_value(std::uint32_t table, const std::string& name) {
        struct Open {
            std::uint32_t node;
            bool array;
            std::uint32_t key_table = 0;  // inline table: where the pending key's value goes
            std::string key;
        };
        std::vector<Open> stack;
        std::uint32_t parent = table;
        while (true) {
            // At the start of a value that goes into `parent` (a table or an array).
            if (stack.size() + 1 > kTomlMaxValueDepth) {
                fail(i_, fmt::format("values nest deeper than {}", kTomlMaxValueDepth));
                return std::nullopt;
            }
            const bool in_array = !stack.empty() && stack.back().array;
            std::uint32_t value;
            bool whole = false;
            if (at() == '[') {
                ++i_;
                value = new_node(parent, Kind::array, TomlKind::value);
                if (!in_array) depth_[value] = depth_[parent] + 1;
                stack.push_back({value, true, 0, {}});
                if (!skip_array_space()) return std::nullopt;
                if (at() == ']') {
                    ++i_;
                    stack.pop_back();
                    whole = true;
                } else {
                    parent = value;
                }
            } else if (at() == '{') {
                ++i_;
                value = new_node(parent, Kind::table, TomlKind::inline_table);
                if (!in_array) depth_[value] = depth_[parent] + 1;
                stack.push_back({value, false, 0, {}});
                skip_ws();
                if (at() == '}') {
                    ++i_;
                    stack.pop_back();
                }
                whole = true;  // whole when closed; else its first key comes next
            } else {
                value = new_node(parent, Kind::other, TomlKind::value);
                if (!in_array) depth_[value] = depth_[parent] + 1;
                if (!scalar(value)) return std::nullopt;
                whole = true;
            }
            // Attach whole values and close what they complete; then find the next place.
            while (whole) {
                whole = false;
                if (stack.empty()) {
                    doc_.nodes_[value].parent = table;
                    doc_.attach(table, name, value);
                    return value;
                }
                Open& top = stack.back();
                if (top.array) {
                    doc_.nodes_[value].parent = top.node;
                    doc_.nodes_[top.node].children.emplace_back(std::string(), value);
                    if (!skip_array_space()) return std::nullopt;
                    if (at() == ',') {
                        ++i_;
                        if (!skip_array_space()) return std::nullopt;
                    } else if (at() != ']') {
                        fail(i_, "an array's values should be separated by commas and closed with ]");
                        return std::nullopt;
                    }
                    if (at() == ']') {
                        ++i_;
                        value = top.node;
                        stack.pop_back();
                        whole = true;
                    } else {
                        parent = top.node;
                    }
                    continue;
                }
                if (value != top.node) {  // a value of the inline table's pending key
                    doc_.nodes_[value].parent = top.key_table;
                    doc_.attach(top.key_table, top.key, value);
                    skip_ws();
                    if (at() == '}') {
                        ++i_;
                        value = top.node;
                        stack.pop_back();
                        whole = true;
                        continue;
                    }
                    if (at() != ',') {
                        fail(
                            i_,
                            "an inline table's keys should be separated by commas and closed with }, on one line");
                        return std::nullopt;
                    }
                    ++i_;
                }
                // The next key of the inline table.
                const std::size_t start = i_;
                std::vector<std::string> parts;
                if (!key(parts)) return std::nullopt;
                if (at() != '=') {
                    fail(i_, "a key should be followed by =");
                    return std::nullopt;
                }
                ++i_;
                auto kt = key_table(top.node, parts, start);
                if (!kt) return std::nullopt;
                top.key_table = *kt;
                top.key = parts.back();
                parent = *kt;
                skip_ws();
            }
        }
    }

    bool escape(std::string& out) {
        const std::size_t start = i_;
        ++i_;  // '\'
        const char c = at();
        ++i_;
        switch (c) {
        case 'b': out += '\b'; return true;
        case 't': out += '\t'; return true;
        case 'n': out += '\n'; return true;
        case 'f': out += '\f'; return true;
        case 'r': out += '\r'; return true;
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case 'u':
        case 'U': {
            const std::size_t n = c == 'u' ? 4 : 8;
            std::uint32_t v = 0;
            for (std::size_t k = 0; k < n; ++k) {
                const char h = at();
                if (!is_hex(h))
                    return fail(start, "a \\u or \\U escape needs exactly 4 or 8 hexadecimal digits");
                v = v * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                ++i_;
            }
            if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
                return fail(start, "an escape names no Unicode scalar value");
            utf8_append(out, static_cast<char32_t>(v));
            return true;
        }
        default: return fail(start, "an escape that TOML does not have");
        }
    }

    bool basic_string(std::string& out) {
        const std::size_t start = i_++;
        while (true) {
            if (eof() || at_line_end()) return fail(start, "a string is not closed on its line");
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (control(static_cast<unsigned char>(c))) return fail(i_, "a control character in a string");
            out += c;
            ++i_;
        }
    }
    bool literal_string(std::string& out) {
        const std::size_t start = i_++;
        while (true) {
            if (eof() || at_line_end()) return fail(start, "a string is not closed on its line");
            const char c = s_[i_];
            if (c == '\'') {
                ++i_;
                return true;
            }
            if (control(static_cast<unsigned char>(c))) return fail(i_, "a control character in a string");
            out += c;
            ++i_;
        }
    }
    // Up to two quotes may stand before the closing three.
    bool close_multi(char q, std::string& out) {
        std::size_t run = 0;
        while (at(run) == q) ++run;
        if (run < 3) {
            out.append(run, q);
            i_ += run;
            return false;
        }
        run = std::min<std::size_t>(run, 5);
        out.append(run - 3, q);
        i_ += run;
        return true;
    }
    // A multi-line string: basic (with escapes and line-ending backslashes) or literal. A line
    // end right after the opening quotes is not part of it.
    bool multi_string(char q, std::string& out) {
        const std::size_t start = i_;
        i_ += 3;
        if (at_line_end() && !line_end()) return false;
        while (true) {
            if (eof()) return fail(start, "a multi-line string is not closed");
            const char c = s_[i_];
            if (c == q) {
                if (close_multi(q, out)) return true;
            } else if (c == '\\' && q == '"') {
                if (!backslash(out)) return false;
            } else if (at_line_end()) {
                if (!line_end()) return false;
                out += '\n';
            } else if (control(static_cast<unsigned char>(c))) {
                return fail(i_, "a control character in a string");
            } else {
                out += c;
                ++i_;
            }
        }
    }
    // A backslash at a line's end takes the line end and the white space after it.
    bool backslash(std::string& out) {
        std::size_t k = i_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        if (k >= s_.size() || (s_[k] != '\n' && s_[k] != '\r')) return escape(out);
        i_ = k;
        while (true) {
            skip_ws();
            if (!at_line_end()) return true;
            if (!line_end()) return false;
        }
    }
};

}  // namespace

std::expected<TomlDocument, TomlParseError> toml_parse(std::string_view text) { return Parser(text).run(); }

}  // namespace qv::cli
