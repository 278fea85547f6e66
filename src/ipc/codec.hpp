#pragma once
// How the records of requests and replies are written and read, field by field, from one table
// per record (Record<T>: its expected-type name and its fields in declaration order). Written:
// compact, every key in declaration order, absent values as null. Read from a held value: members
// in any order, unknown keys skipped, a key twice refused, required keys checked after the last
// member in declaration order; or the array form, values by position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/socket_addr.hpp"
#include "ipc/json.hpp"

namespace qv::ipc {

// A value held behind its own allocation that copies and compares as the value.
template <class T>
class Boxed {
public:
    Boxed() : p_(std::make_unique<T>()) {}
    Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit, as the value
    Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) *p_ = *o.p_;
        return *this;
    }
    Boxed& operator=(Boxed&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

namespace codec {

// Whether a reader needs the key: required ("missing field"), optional (absent or null: none),
// defaulted (absent: the empty value; null is read as the value and so refused).
enum class Need : std::uint8_t { required, optional, defaulted };
// How a field reads beyond its type: which family an IP address takes; an integer that counts
// something (its faults name the platform's size type, usize).
enum class Hint : std::uint8_t { any, v4, v6, count };

template <class R, class T>
struct Field {
    using Type = T;
    std::string_view key;
    T R::*member;
    Need need = Need::required;
    Hint hint = Hint::any;
    bool omit_absent = false;  // an absent value leaves its key out instead of writing null
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Need need = Need::required,
                            Hint hint = Hint::any) {
    return Field<R, T>{key, member, need, hint, false};
}

// Specialised per record: `static constexpr std::string_view name` (as "struct JoinInfo") and
// `static constexpr auto fields` (a tuple of Field).
template <class R>
struct Record;

template <class T>
concept IsRecord = requires {
    Record<T>::fields;
};

// Specialised per tagged record (a std::variant of records): `key` ("state"), `names` (the tag
// texts in index order), `name` ("internally tagged enum ConnectionInfo").
template <class V>
struct Tagged;

template <class T>
concept IsTagged = requires {
    Tagged<T>::key;
};

template <class T>
struct Codec;

inline Status fail_msg(std::string message) { return std::unexpected(Error(std::move(message))); }

// Texts.
template <>
struct Codec<std::string> {
    static void write(std::string& out, const std::string& v) { json::write_string(out, v); }
    static Status read(const json::Value& v, std::string& out, Hint) {
        if (v.kind != json::Value::Kind::string) return fail_msg(json::invalid_type(v, "a string"));
        out = v.s;
        return {};
    }
};

template <>
struct Codec<bool> {
    static void write(std::string& out, bool v) { json::write_bool(out, v); }
    static Status read(const json::Value& v, bool& out, Hint) {
        if (v.kind != json::Value::Kind::boolean) return fail_msg(json::invalid_type(v, "a boolean"));
        out = v.b;
        return {};
    }
};

template <class U>
requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) struct Codec<U> {
    static constexpr std::string_view width(Hint hint) {
        if (hint == Hint::count) return "usize";
        if constexpr (sizeof(U) == 1) return "u8";
        if constexpr (sizeof(U) == 2) return "u16";
        if constexpr (sizeof(U) == 4) return "u32";
        return "u64";
    }
    static void write(std::string& out, U v) { json::write_u64(out, v); }
    static Status read(const json::Value& v, U& out, Hint hint) {
        if (v.kind == json::Value::Kind::sint) return fail_msg(json::invalid_value(v, width(hint)));
        if (v.kind != json::Value::Kind::uint) return fail_msg(json::invalid_type(v, width(hint)));
        if (v.u > std::numeric_limits<U>::max()) return fail_msg(json::invalid_value(v, width(hint)));
        out = static_cast<U>(v.u);
        return {};
    }
};

Status read_ip(const json::Value& v, IpAddr& out, Hint hint);
Status read_socket_addr(const json::Value& v, SocketAddr& out);
Status read_prefix(const json::Value& v, IpPrefix& out);

template <>
struct Codec<IpAddr> {
    static void write(std::string& out, const IpAddr& v) { json::write_string(out, v.to_string()); }
    static Status read(const json::Value& v, IpAddr& out, Hint hint) { return read_ip(v, out, hint); }
};
template <>
struct Codec<SocketAddr> {
    static void write(std::string& out, const SocketAddr& v) { json::write_string(out, v.to_string()); }
    static Status read(const json::Value& v, SocketAddr& out, Hint) { return read_socket_addr(v, out); }
};
template <>
struct Codec<IpPrefix> {
    static void write(std::string& out, const IpPrefix& v) { json::write_string(out, v.to_string()); }
    static Status read(const json::Value& v, IpPrefix& out, Hint) { return read_prefix(v, out); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(out, *v);
        } else {
            json::write_null(out);
        }
    }
    static Status read(const json::Value& v, std::optional<T>& out, Hint hint) {
        if (v.kind == json::Value::Kind::null) {
            out.reset();
            return {};
        }
        T x{};
        QV_TRY_VOID(Codec<T>::read(v, x, hint));
        out = std::move(x);
        return {};
    }
};

template <class T>
struct Codec<Boxed<T>> {
    static void write(std::string& out, const Boxed<T>& v) { Codec<T>::write(out, *v); }
    static Status read(const json::Value& v, Boxed<T>& out, Hint hint) {
        return Codec<T>::read(v, *out, hint);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            Codec<T>::write(out, v[i]);
        }
        out += ']';
    }
    static Status read(const json::Value& v, std::vector<T>& out, Hint hint) {
        if (v.kind != json::Value::Kind::array) return fail_msg(json::invalid_type(v, "a sequence"));
        out.clear();
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            T x{};
            QV_TRY_VOID(Codec<T>::read(item, x, hint));
            out.push_back(std::move(x));
        }
        return {};
    }
};

// Pairs and triples: fixed groups, written as arrays.
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
    static constexpr std::size_t N = sizeof...(Ts);
    static std::string expected() { return N == 2 ? "a tuple of size 2" : "a tuple of size 3"; }
    static void write(std::string& out, const std::tuple<Ts...>& v) {
        out += '[';
        std::apply(
            [&](const auto&... x) {
                std::size_t i = 0;
                ((out += (i++ ? "," : ""), Codec<std::decay_t<decltype(x)>>::write(out, x)), ...);
            },
            v);
        out += ']';
    }
    static Status read(const json::Value& v, std::tuple<Ts...>& out, Hint hint) {
        if (v.kind != json::Value::Kind::array) return fail_msg(json::invalid_type(v, expected()));
        Status st;
        std::size_t i = 0;
        std::apply(
            [&](auto&... x) {
                auto one = [&](auto& slot) {
                    if (!st) return;
                    if (i >= v.items.size()) {
                        st = fail_msg(json::invalid_length(i, expected()));
                        return;
                    }
                    st = Codec<std::decay_t<decltype(slot)>>::read(v.items[i++], slot, hint);
                };
                (one(x), ...);
            },
            out);
        if (st && v.items.size() > N)
            st = fail_msg(json::invalid_length(v.items.size(), json::elements_in_sequence(N)));
        return st;
    }
};

// Records.
template <class R, class F>
void write_member(std::string& out, const R& r, const F& f, bool& first) {
    const auto& value = r.*(f.member);
    if constexpr (requires { value.has_value(); }) {
        if (f.omit_absent && !value.has_value()) return;
    }
    if (!first) out += ',';
    first = false;
    json::write_string(out, f.key);
    out += ':';
    Codec<typename F::Type>::write(out, value);
}

// The members of a record after whatever the caller wrote first (a tag); `first` says whether a
// member has been written already.
template <IsRecord R>
void write_members(std::string& out, const R& r, bool first) {
    std::apply([&](const auto&... f) { (write_member(out, r, f, first), ...); }, Record<R>::fields);
}

template <IsRecord R>
std::string with_elements(std::size_t n) {
    return std::string(Record<R>::name) +
           (n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements");
}

template <IsRecord R>
Status read_record(const json::Value& v, R& out) {
    constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;
    const auto& fields = Record<R>::fields;
    if (v.kind == json::Value::Kind::object) {
        std::array<bool, N + 1> seen{};
        for (const auto& [key, value] : v.members) {
            Status st;
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    auto one = [&](const auto& fd) {
                        const std::size_t at = i++;
                        if (!st || fd.key != key) return;
                        if (seen[at]) {
                            st = fail_msg(fmt::format("duplicate field `{}`", fd.key));
                            return;
                        }
                        seen[at] = true;
                        st = Codec<typename std::decay_t<decltype(fd)>::Type>::read(value, out.*(fd.member),
                                                                                    fd.hint);
                    };
                    (one(f), ...);
                },
                fields);
            if (!st) return st;
        }
        Status st;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    const std::size_t at = i++;
                    if (!st || seen[at]) return;
                    if (fd.need == Need::required) {
                        st = fail_msg(fmt::format("missing field `{}`", fd.key));
                    } else {
                        out.*(fd.member) = {};
                    }
                };
                (one(f), ...);
            },
            fields);
        return st;
    }
    if (v.kind == json::Value::Kind::array) {
        Status st;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    const std::size_t at = i++;
                    if (!st) return;
                    if (at >= v.items.size()) {
                        if (fd.need == Need::defaulted) {
                            out.*(fd.member) = {};
                        } else {
                            st = fail_msg(json::invalid_length(at, with_elements<R>(N)));
                        }
                        return;
                    }
                    st = Codec<typename std::decay_t<decltype(fd)>::Type>::read(v.items[at], out.*(fd.member),
                                                                                fd.hint);
                };
                (one(f), ...);
            },
            fields);
        if (st && v.items.size() > N)
            st = fail_msg(json::invalid_length(v.items.size(), json::elements_in_sequence(N)));
        return st;
    }
    // A record without fields (a bare variant) is never read here: see the tagged codec.
    return fail_msg(json::invalid_type(v, Record<R>::name));
}

template <IsRecord R>
struct Codec<R> {
    static void write(std::string& out, const R& r) {
        out += '{';
        write_members(out, r, true);
        out += '}';
    }
    static Status read(const json::Value& v, R& out, Hint) { return read_record(v, out); }
};

// A variant's fields from what followed its tag: the other members of its object, or the
// remaining elements of its array.
template <class R>
Status read_variant_fields(const json::Value& rest, R& out) {
    constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;
    if constexpr (N == 0) {
        if (rest.kind == json::Value::Kind::array && !rest.items.empty())
            return fail_msg(json::invalid_length(rest.items.size(), json::elements_in_sequence(0)));
        return {};
    } else {
        return read_record(rest, out);
    }
}

template <class R>
Status read_variant_fields(const json::Value& rest, Boxed<R>& out) {
    return read_variant_fields(rest, *out);
}
template <IsRecord R>
void write_members(std::string& out, const Boxed<R>& r, bool first) {
    write_members(out, *r, first);
}

// Builds alternative `index` of the variant V from `rest`.
template <class V, std::size_t I = 0>
Status build_variant(std::size_t index, const json::Value& rest, V& out) {
    if constexpr (I < std::variant_size_v<V>) {
        if (index == I) {
            std::variant_alternative_t<I, V> x{};
            QV_TRY_VOID(read_variant_fields(rest, x));
            out = std::move(x);
            return {};
        }
        return build_variant<V, I + 1>(index, rest, out);
    } else {
        return fail_msg("variant index out of range");
    }
}

template <class V>
void write_tagged(std::string& out, std::string_view key, const std::vector<std::string_view>& names,
                  const V& v) {
    out += '{';
    json::write_string(out, key);
    out += ':';
    json::write_string(out, names[v.index()]);
    std::visit([&](const auto& x) { write_members(out, x, false); }, v);
    out += '}';
}

// Tagged records held inside a reply: the tag by name or by index, anywhere among the members.
template <IsTagged V>
struct Codec<V> {
    using T = Tagged<V>;
    static void write(std::string& out, const V& v) { write_tagged(out, T::key, T::names, v); }
    static Status tag_index(const json::Value& tag, std::size_t& index) {
        if (tag.kind == json::Value::Kind::uint) {
            if (tag.u >= T::names.size())
                return fail_msg(
                    json::invalid_value(tag, fmt::format("variant index 0 <= i < {}", T::names.size())));
            index = tag.u;
            return {};
        }
        if (tag.kind != json::Value::Kind::string)
            return fail_msg(json::invalid_type(tag, "variant identifier"));
        for (std::size_t i = 0; i < T::names.size(); ++i) {
            if (T::names[i] == tag.s) {
                index = i;
                return {};
            }
        }
        return fail_msg(json::unknown_variant(tag.s, T::names));
    }
    static Status read(const json::Value& v, V& out, Hint) {
        std::size_t index = 0;
        json::Value rest;
        if (v.kind == json::Value::Kind::object) {
            bool have = false;
            rest.kind = json::Value::Kind::object;
            for (const auto& m : v.members) {
                if (m.first == T::key) {
                    if (have) return fail_msg(fmt::format("duplicate field `{}`", T::key));
                    have = true;
                    QV_TRY_VOID(tag_index(m.second, index));
                } else {
                    rest.members.push_back(m);
                }
            }
            if (!have) return fail_msg(fmt::format("missing field `{}`", T::key));
        } else if (v.kind == json::Value::Kind::array) {
            if (v.items.empty()) return fail_msg(fmt::format("missing field `{}`", T::key));
            QV_TRY_VOID(tag_index(v.items[0], index));
            rest = json::Value::array({v.items.begin() + 1, v.items.end()});
        } else {
            return fail_msg(json::invalid_type(v, T::name));
        }
        return build_variant(index, rest, out);
    }
};

template <class T>
void write(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}
template <class T>
Status read(const json::Value& v, T& out) {
    return Codec<T>::read(v, out, Hint::any);
}

// The top of a line that holds one tagged value (a request, or the reply inside the answer),
// read from the text itself, so that its faults carry their positions: the tag's index, and the
// other members (object form) or the remaining elements (array form), held.
struct TopTagged {
    std::size_t index = 0;
    json::Value rest;
};
Result<TopTagged> read_top_tagged(json::Reader& r, std::string_view key,
                                  const std::vector<std::string_view>& names, std::string_view expected);

}  // namespace codec
}  // namespace qv::ipc
