#pragma once
// What the data plane tells people and logs about a peer's connection: the path report of a
// connection, and the ping error with its texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/types.hpp"

namespace qv::dataplane {

// The remote end of a connection's selected path.
struct PathAddress {
    enum class Kind : std::uint8_t { direct, relay, other };
    Kind kind = Kind::direct;
    p2p::SocketAddr socket;  // direct
    std::string text;        // relay: its URL; other: the address's text form
    friend bool operator==(const PathAddress&, const PathAddress&) = default;
};

struct PathReport {
    PathAddress address;
    p2p::PathStats stats;
    std::chrono::microseconds rtt{0};
};

PathReport path_report_from(const p2p::PathInfo& info);
// None while the connection has selected no path.
std::optional<PathReport> connection_path_info(const p2p::Connection& conn);

// "5s", "1.5s", "250ms", "1.25µs", "40ns": the unit that keeps the integer part above zero,
// trailing zeros of the fraction left out.
std::string duration_text(std::chrono::nanoseconds d);

struct PingError {
    enum class Kind : std::uint8_t { unknown_peer, unreachable, timeout, no_answer };
    Kind kind = Kind::unknown_peer;
    std::string why;                     // unreachable
    std::chrono::nanoseconds waited{0};  // no_answer

    static PingError unknown_peer() { return {}; }
    static PingError unreachable(std::string why) { return {Kind::unreachable, std::move(why), {}}; }
    static PingError timeout() { return {Kind::timeout, {}, {}}; }
    static PingError no_answer(std::chrono::nanoseconds waited) { return {Kind::no_answer, {}, waited}; }

    std::string text() const;
    Error to_error() const { return Error(text()); }
    friend bool operator==(const PingError&, const PingError&) = default;
};

}  // namespace qv::dataplane
