#pragma once
// Debug text forms: the one-line rendering of a value with its type's name and its fields in
// declaration order, as log fields and error reports show the daemon's values:
//   Hint { name: "gw", relay: None, direct: [192.0.2.1:7000] }
//   RemoveNode { id: PublicKey(0a…) }   (a variant shows its own name, never its enumeration's)
// and the expanded variant, one field per line, indented by four spaces per level. The forms
// carry no behaviour; each type builds its own from these pieces.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "base/socket_addr.hpp"
#include "base/url.hpp"

namespace qv::ipc::debug {

enum class Layout : std::uint8_t { compact, expanded };

// A value already in its debug form (a nested struct, a variant's form).
struct Form {
    std::string text;
};

// "10s", "1.5s", "20ms", "1.25µs", "0ns": the largest unit that keeps the integer part non-zero,
// the fraction only as long as needed.
std::string duration(std::chrono::nanoseconds d);
// A text in double quotes with backslash escapes ("\"", "\\", "\n", "\u{1b}").
std::string quote(std::string_view s);

// Values in their own forms.
inline Form value(const Form& f) { return f; }
Form value(std::string_view s);
inline Form value(const std::string& s) { return value(std::string_view(s)); }
inline Form value(const char* s) { return value(std::string_view(s)); }
Form value(bool b);
Form value(std::uint64_t v);
Form value(std::int64_t v);
inline Form value(std::uint32_t v) { return value(std::uint64_t{v}); }
inline Form value(std::uint16_t v) { return value(std::uint64_t{v}); }
inline Form value(std::uint8_t v) { return value(std::uint64_t{v}); }
inline Form value(int v) { return value(std::int64_t{v}); }
Form value(std::chrono::nanoseconds d);
Form value(const IpAddr& a);
Form value(const IpPrefix& p);
Form value(const SocketAddr& a);
// A URL as its quoted text, its user info (a name and password, or a token) shown as "..": a
// relay URL may carry credentials, and a debug form lands in logs. `url_text` does the same for
// a URL held as text.
Form value(const Url& u);
Form url_text(std::string_view href);

// Rendering with a layout: every composite keeps its children's layout.
class Writer {
public:
    explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}
    Layout layout() const { return layout_; }

    // Name { a: x, b: y } (rule: no fields gives the bare name; `more` closes with ", .. }").
    Form record(std::string_view name, const std::vector<std::pair<std::string_view, Form>>& fields,
                bool more = false) const;
    // Name(x, y)
    Form tuple(std::string_view name, const std::vector<Form>& values) const;
    // [x, y], {x, y}, {k: v}, (x, y)
    Form list(const std::vector<Form>& items) const { return group("[", "]", items); }
    Form set(const std::vector<Form>& items) const { return group("{", "}", items); }
    Form map(const std::vector<std::pair<Form, Form>>& entries) const;
    Form pair(const Form& a, const Form& b) const { return group("(", ")", {a, b}); }
    // None, Some(x)
    Form none() const { return Form{"None"}; }
    Form some(const Form& v) const { return tuple("Some", {v}); }
    // A value behind a lock: Mutex { data: x, poisoned: false, .. }; held elsewhere, `data`
    // shows <locked> (a form never waits for a lock).
    Form locked(std::string_view kind, const std::optional<Form>& data, bool poisoned) const;

    template <class T>
    Form optional(const std::optional<T>& v) const {
        return v ? some(value_of(*v)) : none();
    }
    template <class T>
    Form list_of(const std::vector<T>& v) const {
        std::vector<Form> items;
        for (const auto& x : v) items.push_back(value_of(x));
        return list(items);
    }
    template <class T>
    Form set_of(const std::set<T>& v) const {
        std::vector<Form> items;
        for (const auto& x : v) items.push_back(value_of(x));
        return set(items);
    }
    template <class K, class V>
    Form map_of(const std::map<K, V>& m) const {
        std::vector<std::pair<Form, Form>> entries;
        for (const auto& [k, v] : m) entries.emplace_back(value_of(k), value_of(v));
        return map(entries);
    }

private:
    template <class T>
    Form value_of(const T& v) const {
        if constexpr (requires {
                          v.has_value();
                          *v;
                      }) {
            return optional(v);
        } else {
            return value(v);
        }
    }
    Form group(std::string_view open, std::string_view close, const std::vector<Form>& items) const;

    Layout layout_;
};

// Forms of the keys and hashes.
// "PublicKey(" + 64 lowercase hexadecimal digits + ")"
Form node_id(const std::array<std::uint8_t, 32>& id);
// "SetHash(" + 64 digits + ")"
Form set_hash(const std::array<std::uint8_t, 32>& hash);
// "NetworkId(" + the first 5 bytes in 10 digits + "…)"
Form network_id(const std::array<std::uint8_t, 32>& id);
// Never the key itself.
inline Form secret_key() { return Form{"SecretKey(..)"}; }
// A hash held as plain bytes: the bracketed list of its 32 values in decimal.
Form byte_array(const std::array<std::uint8_t, 32>& bytes, Layout layout = Layout::compact);
// A monotonic instant or a wall-clock time: Instant { tv_sec: s, tv_nsec: n }.
Form instant(std::string_view name, std::int64_t tv_sec, std::uint32_t tv_nsec,
             Layout layout = Layout::compact);
// The data-plane engine shows only its counters: Engine { stats: Stats { ... }, .. }.
Form engine(const Form& stats, Layout layout = Layout::compact);

}  // namespace qv::ipc::debug
