#pragma once
// The 13 requests of the local API, one JSON object on one line each, tagged by "request":
//   {"request":"status"}
//   {"request":"ping","peer":"a","timeout_ms":5000}
// The reader takes more than that exact form (the tag anywhere, unknown keys, the array form) and
// refuses everything else with a message that names what to fix.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace qv::ipc {

namespace req {
struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
struct Peers {
    friend bool operator==(const Peers&, const Peers&) = default;
};
struct Ping {
    std::string peer;
    std::uint64_t timeout_ms = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Reload {
    friend bool operator==(const Reload&, const Reload&) = default;
};
struct Join {
    std::string ticket;
    friend bool operator==(const Join&, const Join&) = default;
};
struct Publish {
    std::string chain;
    friend bool operator==(const Publish&, const Publish&) = default;
};
struct Chain {
    friend bool operator==(const Chain&, const Chain&) = default;
};
struct Members {
    friend bool operator==(const Members&, const Members&) = default;
};
struct Links {
    friend bool operator==(const Links&, const Links&) = default;
};
struct Route {
    IpAddr address;
    friend bool operator==(const Route&, const Route&) = default;
};
struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
};
struct Customers {
    friend bool operator==(const Customers&, const Customers&) = default;
};
struct Restarting {
    friend bool operator==(const Restarting&, const Restarting&) = default;
};
}  // namespace req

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
