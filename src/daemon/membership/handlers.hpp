#pragma once
// The daemon core's protocol handlers: the gossip protocol's, which hands connections to the
// gossip service, and the data plane's ("quorvanet/2", "quorvanet/access/1"), which hands them
// to an engine. Each is given what its slot holds at the moment the connection arrived, so a
// connection while no network is held (or while one is entered or left) is refused cleanly.

#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "dataplane/engine.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon {

inline constexpr std::uint64_t kNotServingCode = 2;
inline constexpr std::string_view kNotServing = "not serving";
inline constexpr std::uint64_t kLeftCode = 0;
inline constexpr std::string_view kLeft = "left";

// Where the gossip service takes accepted connections of its protocol.
class GossipConnections {
public:
    virtual ~GossipConnections() = default;
    virtual asio::awaitable<Status> serve_connection(std::shared_ptr<p2p::Connection> conn) = 0;
};

// No service: closed with (2, "not serving"), and success. Otherwise what the service answers.
asio::awaitable<Status> gossip_serve_connection(std::shared_ptr<GossipConnections> service,
                                                std::shared_ptr<p2p::Connection> conn);

// No engine: (2, "not serving"); a stopped one: (0, "left"); otherwise the engine takes the
// connection, or refuses and logs it when the peer is not in its view.
void dataplane_serve_connection(const std::shared_ptr<dataplane::Engine>& engine,
                                std::shared_ptr<p2p::Connection> conn);

}  // namespace qv::daemon
