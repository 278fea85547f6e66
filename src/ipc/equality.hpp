#pragma once
// The one structural equality behind the daemon's "did it change" decisions (what a reload must
// restart, whether the sets or a router's state changed, whether a renewed ticket names other
// routers). Two parts that compare the same values must agree, so the rules live here:
//   - records compare their fields in declaration order and stop at the first difference;
//   - lists compare length, then element by element in order: reordered entries differ;
//   - ordered maps compare size, then pairs walked in key order;
//   - 32-byte keys (node ids, set hashes) compare all bytes in constant time;
//   - optionals are equal when both are absent or both present and equal;
//   - a shared value equals another that is the same object, else by contents;
//   - texts compare their bytes; numbers and flags their value; prefixes, addresses and socket
//     addresses by family, bytes, length, port and scope (an IPv4 prefix never equals the
//     IPv4-mapped IPv6 one).
// `equal` applies the rules to any combination of these; `fields_equal` to a record given its
// fields in order.

#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "control/prefix_set.hpp"
#include "control/route_lists.hpp"
#include "control/routes.hpp"
#include "control/types.hpp"

namespace qv::ipc {

// All 32 bytes, in time that does not depend on where they differ.
bool key_equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);

// Every overload is declared before any is defined, so that the templates find each other
// whatever the nesting.
template <class T>
bool equal(const T& a, const T& b);
inline bool equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);
template <class T, class A>
bool equal(const std::vector<T, A>& a, const std::vector<T, A>& b);
template <class K, class V, class C, class A>
bool equal(const std::map<K, V, C, A>& a, const std::map<K, V, C, A>& b);
template <class T>
bool equal(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool equal(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b);
template <class... T>
bool equal(const std::variant<T...>& a, const std::variant<T...>& b);
template <class A, class B>
bool equal(const std::pair<A, B>& a, const std::pair<A, B>& b);
template <class... T>
bool equal(const std::tuple<T...>& a, const std::tuple<T...>& b);
bool equal(const control::Way& a, const control::Way& b);
bool equal(const control::Via& a, const control::Via& b);
bool equal(const control::PrefixList& a, const control::PrefixList& b);
bool equal(const control::WayList& a, const control::WayList& b);
bool equal(const control::PassedList& a, const control::PassedList& b);
bool equal(const control::CandidateList& a, const control::CandidateList& b);
bool equal(const control::Row& a, const control::Row& b);
bool equal(const control::Route& a, const control::Route& b);
bool equal(const control::PrefixSet& a, const control::PrefixSet& b);

// Two sequences read item by item: same length, then equal in order.
template <class L>
bool list_equal(const L& a, const L& b) {
    auto i = std::begin(a);
    auto j = std::begin(b);
    const auto ie = std::end(a);
    const auto je = std::end(b);
    for (; i != ie && j != je; ++i, ++j)
        if (!equal(*i, *j)) return false;
    return i == ie && j == je;
}

// A record by its fields, given as member pointers in declaration order.
template <class R, class... M>
bool fields_equal(const R& a, const R& b, M R::*... fields) {
    return (equal(a.*fields, b.*fields) && ...);
}

template <class T>
bool equal(const T& a, const T& b) {
    return a == b;
}
inline bool equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
    return key_equal(a, b);
}
template <class T, class A>
bool equal(const std::vector<T, A>& a, const std::vector<T, A>& b) {
    return a.size() == b.size() && list_equal(a, b);
}
template <class K, class V, class C, class A>
bool equal(const std::map<K, V, C, A>& a, const std::map<K, V, C, A>& b) {
    return a.size() == b.size() && list_equal(a, b);
}
template <class T>
bool equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equal(*a, *b);
}
template <class T>
bool equal(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return equal(*a, *b);
}
template <class... T>
bool equal(const std::variant<T...>& a, const std::variant<T...>& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            return equal(x, *std::get_if<X>(&b));
        },
        a);
}
template <class A, class B>
bool equal(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return equal(a.first, b.first) && equal(a.second, b.second);
}
template <class... T>
bool equal(const std::tuple<T...>& a, const std::tuple<T...>& b) {
    return std::apply(
        [&b](const auto&... x) {
            return std::apply([&](const auto&... y) { return (equal(x, y) && ...); }, b);
        },
        a);
}

}  // namespace qv::ipc
