#pragma once
// The 13 requests of the local API, one JSON object on one line each, tagged by "request":
//   {"request":"status"}
//   {"request":"ping","peer":"a","timeout_ms":5000}
// The reader takes more than that exact form (the tag anywhere, unknown keys, the array form) and
// refuses everything else with a message that names what to fix.
//
// Each request type says all the codec and the access rule need of it: `tag`, its text in
// messages; `needs_privilege`, whether it is for root and the daemon's user only; and, when it
// carries values, `fields`, their keys in message order. The tag list, the access rule, the
// writer and the reader are derived from the types, so a request is added by declaring its type
// and listing it in `Request`, and then answering it where it is handled.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "ipc/codec.hpp"

namespace qv::ipc {

namespace req {
struct Status {
    static constexpr std::string_view tag = "status";
    static constexpr bool needs_privilege = false;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Peers {
    static constexpr std::string_view tag = "peers";
    static constexpr bool needs_privilege = false;
    friend bool operator==(const Peers&, const Peers&) = default;
};
struct Ping {
    static constexpr std::string_view tag = "ping";
    static constexpr bool needs_privilege = false;
    std::string peer;
    std::uint64_t timeout_ms = 0;
    static constexpr auto fields =
        std::tuple{codec::field("peer", &Ping::peer), codec::field("timeout_ms", &Ping::timeout_ms)};
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Reload {
    static constexpr std::string_view tag = "reload";
    static constexpr bool needs_privilege = true;
    friend bool operator==(const Reload&, const Reload&) = default;
};
struct Join {
    static constexpr std::string_view tag = "join";
    static constexpr bool needs_privilege = true;
    std::string ticket;
    static constexpr auto fields = std::tuple{codec::field("ticket", &Join::ticket)};
    friend bool operator==(const Join&, const Join&) = default;
};
// Open to every user: outside a network the handler itself asks for privilege before it joins.
struct Publish {
    static constexpr std::string_view tag = "publish";
    static constexpr bool needs_privilege = false;
    std::string chain;
    static constexpr auto fields = std::tuple{codec::field("chain", &Publish::chain)};
    friend bool operator==(const Publish&, const Publish&) = default;
};
struct Chain {
    static constexpr std::string_view tag = "chain";
    static constexpr bool needs_privilege = false;
    friend bool operator==(const Chain&, const Chain&) = default;
};
struct Members {
    static constexpr std::string_view tag = "members";
    static constexpr bool needs_privilege = false;
    friend bool operator==(const Members&, const Members&) = default;
};
struct Links {
    static constexpr std::string_view tag = "links";
    static constexpr bool needs_privilege = false;
    friend bool operator==(const Links&, const Links&) = default;
};
struct Route {
    static constexpr std::string_view tag = "route";
    static constexpr bool needs_privilege = false;
    IpAddr address;
    static constexpr auto fields = std::tuple{codec::field("address", &Route::address)};
    friend bool operator==(const Route&, const Route&) = default;
};
struct Leave {
    static constexpr std::string_view tag = "leave";
    static constexpr bool needs_privilege = true;
    friend bool operator==(const Leave&, const Leave&) = default;
};
struct Customers {
    static constexpr std::string_view tag = "customers";
    static constexpr bool needs_privilege = false;
    friend bool operator==(const Customers&, const Customers&) = default;
};
struct Restarting {
    static constexpr std::string_view tag = "restarting";
    static constexpr bool needs_privilege = true;
    friend bool operator==(const Restarting&, const Restarting&) = default;
};
}  // namespace req

// What a request type must say of itself (see above).
template <class R>
concept RequestType = requires {
    { R::tag } -> std::convertible_to<std::string_view>;
    { R::needs_privilege } -> std::convertible_to<bool>;
};

namespace codec {

// The name the reader gives a request's variant when a fault is in its values: the kind and the
// tag in CamelCase ("struct variant Request::Ping"), as the tag names the variant.
constexpr std::size_t camel_case_size(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += c != '_';
    return n;
}
template <const std::string_view& kind, const std::string_view& tag>
struct VariantName {
    static constexpr auto text = [] {
        std::array<char, kind.size() + camel_case_size(tag)> out{};
        std::size_t at = 0;
        for (const char c : kind) out[at++] = c;
        bool upper = true;
        for (const char c : tag) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out[at++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        return out;
    }();
    static constexpr std::string_view value{text.data(), text.size()};
};
inline constexpr std::string_view kUnitVariant = "unit variant Request::";
inline constexpr std::string_view kStructVariant = "struct variant Request::";

// A request's record, from its type: no fields unless it lists them.
template <RequestType R>
struct Record<R> {
    static constexpr bool carries_values = requires { R::fields; };
    static constexpr std::string_view name = carries_values ? VariantName<kStructVariant, R::tag>::value
                                                            : VariantName<kUnitVariant, R::tag>::value;
    static constexpr auto fields = [] {
        if constexpr (carries_values) {
            return R::fields;
        } else {
            return std::tuple<>{};
        }
    }();
};

}  // namespace codec

// In index order: the order of the tags in messages.
using Request =
    std::variant<req::Status, req::Peers, req::Ping, req::Reload, req::Join, req::Publish, req::Chain,
                 req::Members, req::Links, req::Route, req::Leave, req::Customers, req::Restarting>;

// "status", "peers", ... in index order.
const std::vector<std::string_view>& request_tags();
std::string_view request_tag(const Request& r);

// The requests that change the node (reload, join, leave, restarting) are for root and the
// daemon's own user only; others get this text.
inline constexpr std::string_view kNeedsPrivilege = "this request requires root or the daemon's user";
bool request_needs_privilege(const Request& r);

// The request as the command line sends it: compact JSON, the tag first, then the fields in
// declaration order, then one line feed.
std::string api_request_line(const Request& r);

// Reads one request line (its final line feed and white space around the value allowed). The
// error's message is the text the daemon answers inside "bad request: {}".
Result<Request> api_request_read_json(std::string_view line);

}  // namespace qv::ipc
