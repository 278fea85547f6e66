#pragma once
// The stream exit: serves "quorvanet/proxy/1" connections of other members. Each bidirectional
// stream carries one connect request; the exit checks the destination against the routes the
// chain gives this node, looks the host up, connects out over plain TCP, answers with one
// ExitStatus byte and on success relays bytes both ways.
//
// Everything here runs on the endpoint's executor; the Slot alone may be written from anywhere.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/ip.hpp"
#include "base/resolver.hpp"
#include "control/definition.hpp"
#include "p2p/endpoint.hpp"
#include "proto/connect_request.hpp"
#include "streams/exit_status.hpp"
#include "streams/relay.hpp"

namespace qv::streams {

// A copy of the current network's definition (the membership's).
using DefinitionSource = std::function<control::Definition()>;

// The time limits of one stream: its request from the stream's start, the lookup, and each
// connection attempt.
struct ExitLimits {
    std::chrono::milliseconds request{10'000};
    std::chrono::milliseconds lookup{10'000};
    std::chrono::milliseconds connect{10'000};
};

struct StreamExit {
    p2p::NodeId me{};
    DefinitionSource membership;
    std::shared_ptr<Resolver> resolver;
    ExitLimits limits;
};

// The handler's cell: the exit while this node serves, nothing otherwise.
class Slot {
public:
    std::optional<StreamExit> get() const;
    void set(std::optional<StreamExit> exit);

private:
    mutable std::shared_mutex mutex_;
    std::optional<StreamExit> held_;  // guarded by mutex_
};

void membership_cell_set(Slot& slot, std::optional<StreamExit> exit);

// The application close code of a connection that finds the slot empty ("not serving").
inline constexpr std::uint64_t kCloseNotServing = 2;

// Serves one accepted connection until its streams can no longer be accepted.
asio::awaitable<void> stream_exit_serve_connection(std::shared_ptr<Slot> slot,
                                                   std::shared_ptr<p2p::Connection> connection);
// One stream, from its request to the end of its relay.
asio::awaitable<void> stream_exit_serve_stream(StreamExit exit, p2p::NodeId peer,
                                               std::shared_ptr<p2p::Stream> stream);

// The request within `limit`; the failure text otherwise ("no request in time" when the limit
// passed).
asio::awaitable<std::expected<proto::ConnectRequest, std::string>> exit_request_read(
    p2p::Stream& stream, std::chrono::milliseconds limit);

// The addresses some route lets out, in their order; a route of length 0 lets out only public
// addresses of its family.
std::vector<IpAddr> exit_allowed_addresses(std::span<const IpPrefix> routes,
                                           std::span<const IpAddr> addresses);

}  // namespace qv::streams
