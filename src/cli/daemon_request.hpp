#pragma once
// Asking the running daemon: one request, one reply line, within a time limit chosen by the
// request's kind, and every failure worded as either "did not answer" or "cannot reach".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "cli/client.hpp"

namespace qv::cli {

// The local API's requests, in their order; the tag written is the name in lower case.
enum class RequestKind {
    status,
    peers,
    ping,
    reload,
    join,
    publish,
    chain,
    members,
    links,
    route,
    leave,
    customers,
    restarting
};

// One request as it travels: its kind (which picks the time limit), the ping's timeout, and the
// line written on the socket.
struct RequestLine {
    RequestKind kind = RequestKind::status;
    std::uint64_t timeout_ms = 0;  // ping only
    std::string line;
};

// A request without values: {"request":"status"} and a line feed.
RequestLine request_line(RequestKind kind);
RequestLine ping_request(std::string_view peer, std::uint64_t timeout_ms);
RequestLine join_request(std::string_view ticket);
RequestLine route_request(const IpAddr& address);
RequestLine publish_request(std::string_view chain);

// 40 s for join, the ping's timeout plus 2 s for ping, 10 s for the rest.
Limit request_limit(const RequestLine& request);

// What a failed exchange says to the user; `limit` is the one the exchange had.
Error daemon_failure(const std::filesystem::path& socket, Limit limit, const IoFailure& failure);

// The reply line as the daemon wrote it, or the error worded for the user.
Result<std::string> daemon_request(const std::filesystem::path& socket, const RequestLine& request);

// The context of an error met reading the node id the daemon reported.
Error cli_parse_daemon_node_id(Error error);

}  // namespace qv::cli
