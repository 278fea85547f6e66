/*
 * Renders plain values and composites as finished strings wrapped in a Form. Work runs from the
 * inside out: the caller renders each child first, and the parent then sets that text between its
 * own name and punctuation. The Writer holds only the layout, so its calls share no other state
 * and need no order. In the expanded layout a parent shifts its child's line breaks one level to
 * the right, so no depth is passed down.
 */
#include "ipc/debug.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "ipc/json.hpp"

namespace qv::ipc::debug {

namespace {

// Indents every line after the first by four spaces: a child's expanded form inside its parent.
std::string indented(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        // Each enclosing parent runs this again, so the indents add up: a line two levels down has
        // passed through twice and starts with eight spaces.
        if (c == '\n') out += "    ";
    }
    return out;
}

// The fraction of `frac` out of `unit`, without trailing zeros: 500000 of 1000000 is ".5".
std::string decimal(std::uint64_t whole, std::uint64_t frac, std::uint64_t unit, std::string_view suffix) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
        std::string digits;
        // Starting at a tenth of the unit keeps the leading zeros: 50000 of 1000000 gives
        // "050000", which is trimmed to ".05". The unit must be a power of ten and larger than
        // `frac`.
        for (std::uint64_t d = unit / 10; d > 0; d /= 10) {
            digits += static_cast<char>('0' + frac / d % 10);
        }
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    out += suffix;
    return out;
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
    // A negative duration is clamped to zero before the cast, which would otherwise wrap it to a
    // huge count.
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    // The units are tried from the largest down and nothing is rounded: 999999 ns stays
    // "999.999µs" and does not become "1ms".
    if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\xc2\xb5s");
    return fmt::format("{}ns", ns);
}

std::string quote(std::string_view s) { return quote_text(s); }

Form value(std::string_view s) { return Form{quote(s)}; }
// A string literal must not land here. The header's `const char*` overload prevents it, as a
// pointer would rather convert to bool than to a string_view.
Form value(bool b) { return Form{b ? "true" : "false"}; }
Form value(std::uint64_t v) { return Form{fmt::format("{}", v)}; }
Form value(std::int64_t v) { return Form{fmt::format("{}", v)}; }
Form value(std::chrono::nanoseconds d) { return Form{duration(d)}; }
Form value(const IpAddr& a) { return Form{a.to_string()}; }
Form value(const IpPrefix& p) { return Form{p.to_string()}; }
Form value(const SocketAddr& a) {
    // The scope belongs to the address inside the brackets only when there is one.
    return Form{a.to_string()};
}

Form value(const Url& u) { return url_text(u.href()); }

Form url_text(std::string_view href) {
    // Serialised user info is percent-encoded: the last "@" before the authority's end ends it.
    const auto start = href.find("//");
    if (start == std::string_view::npos) return value(href);
    const auto authority = start + 2;
    // With no path, query or fragment this is npos and the whole text is searched. Otherwise the
    // cut keeps an "@" in the path or query from being taken for the end of the user info.
    const auto end = href.find_first_of("/?#", authority);
    const auto at = href.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return value(href);
    return value(std::string(href.substr(0, authority)) + ".." + std::string(href.substr(at)));
}

Form Writer::record(std::string_view name, const std::vector<std::pair<std::string_view, Form>>& fields,
                    bool more) const {
    // With `more` set and no fields the braces stay, giving "Name { .. }".
    if (fields.empty() && !more) return Form{std::string(name)};
    std::string out(name);
    if (layout_ == Layout::compact) {
        out += " { ";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("{}: {}", fields[i].first, fields[i].second.text);
        }
        out += more ? (fields.empty() ? ".. }" : ", .. }") : " }";
        return Form{out};
    }
    out += " {\n";
    for (const auto& [key, v] : fields) out += fmt::format("    {}: {},\n", key, indented(v.text));
    if (more) out += "    ..\n";
    out += "}";
    return Form{out};
}

Form Writer::tuple(std::string_view name, const std::vector<Form>& values) const {
    if (values.empty()) return Form{std::string(name)};
    return Form{std::string(name) + group("(", ")", values).text};
}

Form Writer::group(std::string_view open, std::string_view close, const std::vector<Form>& items) const {
    std::string out(open);
    // An empty group stays on one line in both layouts, as "[]" or "{}".
    if (layout_ == Layout::compact || items.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            out += items[i].text;
        }
    } else {
        out += '\n';
        for (const auto& v : items) out += "    " + indented(v.text) + ",\n";
    }
    out += close;
    return Form{out};
}

Form Writer::map(const std::vector<std::pair<Form, Form>>& entries) const {
    std::vector<Form> items;
    // Key and value are joined before grouping, so a value of several lines is indented together
    // with its key. Entries keep the caller's order.
    for (const auto& [k, v] : entries) items.push_back(Form{k.text + ": " + v.text});
    return group("{", "}", items);
}

Form Writer::locked(std::string_view kind, const std::optional<Form>& data, bool poisoned) const {
    return record(kind, {{"data", data ? *data : value("<locked>")}, {"poisoned", value(poisoned)}}, true);
}

Form node_id(const std::array<std::uint8_t, 32>& id) { return Form{"PublicKey(" + to_hex(id) + ")"}; }
Form set_hash(const std::array<std::uint8_t, 32>& hash) { return Form{"SetHash(" + to_hex(hash) + ")"}; }
Form network_id(const std::array<std::uint8_t, 32>& id) {
    return Form{"NetworkId(" + short_id(id) + "\xe2\x80\xa6)"};
}
Form byte_array(const std::array<std::uint8_t, 32>& bytes, Layout layout) {
    std::vector<Form> items;
    for (auto b : bytes) items.push_back(value(std::uint64_t{b}));
    return Writer(layout).list(items);
}
Form instant(std::string_view name, std::int64_t tv_sec, std::uint32_t tv_nsec, Layout layout) {
    return Writer(layout).record(name,
                                 {{"tv_sec", value(tv_sec)}, {"tv_nsec", value(std::uint64_t{tv_nsec})}});
}
// `stats` must already be rendered in the same layout, since its text is only indented here and
// not laid out again.
Form engine(const Form& stats, Layout layout) {
    return Writer(layout).record("Engine", {{"stats", stats}}, true);
}

}  // namespace qv::ipc::debug
