#pragma once
// Pinging a peer of the data plane: the peer is found by name, overlay address or endpoint id
// prefix among the engine's peers; the engine's connection to it is reused or dialled; one empty
// data-plane datagram goes out, and the answer is the peer's acknowledgement of that very
// datagram, as the endpoint reports it. A datagram declared lost is sent again while time is
// left; the connection closing or the limit passing ends the wait.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/node/node.hpp"
#include "dataplane/engine.hpp"
#include "ipc/records.hpp"

namespace qv::daemon::core {

// A limit beyond this is taken as this: a ping holds its API connection while it waits.
inline constexpr std::chrono::milliseconds kPingLimitMost{std::chrono::minutes(10)};

inline constexpr std::string_view kNoTunGate =
    "this node has no TUN gate (`[interface] enabled = false`): it carries no IP";

// The index of the peer that `text` names: a name exactly, else an overlay address, else an
// endpoint id prefix of at least 4 hexadecimal digits (either case).
Result<std::size_t> ping_peer_find(const std::vector<dataplane::PeerSnapshot>& peers, std::string_view text);

// `timeout_ms` as the limit the ping waits, capped at kPingLimitMost.
std::chrono::milliseconds ping_limit(std::uint64_t timeout_ms);

// The round trip on `engine`'s peer `peer`. Runs on the engine's executor.
asio::awaitable<Result<ipc::PingInfo>> ping_engine_peer(std::shared_ptr<dataplane::Engine> engine,
                                                        dataplane::PeerSnapshot peer,
                                                        std::chrono::milliseconds limit);

// The `ping` request.
asio::awaitable<Result<ipc::PingInfo>> ping_request(const Node& d, std::string peer,
                                                    std::uint64_t timeout_ms);

}  // namespace qv::daemon::core
