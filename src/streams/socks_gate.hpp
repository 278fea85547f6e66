#pragma once
// The SOCKS gate: local programs reach TCP services through one member of the network, the
// exit. It speaks the no-authentication CONNECT subset of SOCKS5 on a loopback address, carries
// each accepted client as one stream of a "quorvanet/proxy/1" connection to the member that
// `via` names, and turns the exit's status byte into the SOCKS reply. All clients share one
// cached connection to the exit.
//
// A client has 10 s for its greeting and request together and at most 1,024 are served at
// once: the rest are closed as they are accepted, so that idle connections cannot hold every
// descriptor of the daemon. A status that does not come within 30 s gets reply 06, and the
// stream is reset, so that an exit that connects late ends its connection instead of relaying
// into nothing.
//
// Everything here runs on the endpoint's executor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "p2p/endpoint.hpp"
#include "streams/stream_exit.hpp"

namespace qv::streams {

struct GateLimits {
    std::chrono::milliseconds handshake{10'000};
    std::chrono::milliseconds status{30'000};
    std::chrono::milliseconds connect{15'000};
    std::size_t clients = 1024;
};

struct SocksGateState {
    std::string via;
    std::shared_ptr<p2p::Endpoint> endpoint;
    DefinitionSource membership;
    // The settings of the connection to the exit; none: the endpoint's.
    std::optional<p2p::TransportSettings> transport;
    GateLimits limits;

    // Never held across a wait.
    std::mutex exit_mutex;
    std::shared_ptr<p2p::Connection> exit;  // guarded by exit_mutex

    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> by_name{0};
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    // Clients being served now, against limits.clients.
    std::atomic<std::size_t> clients{0};
};

// What the status report reads: the counters, and the cached exit connection when its lock was
// free and it is still open.
struct SocksGateView {
    std::string via;
    std::uint64_t connections = 0, by_name = 0, open = 0, failed = 0, sent = 0, received = 0;
    std::shared_ptr<p2p::Connection> exit;
};
SocksGateView socks_gate_view(SocksGateState& state);

// The running gate. stop() (also at destruction) closes the listener; clients being served
// go on to their end.
class SocksGate {
public:
    SocksGate(SocketAddr listen, std::shared_ptr<SocksGateState> state,
              std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    ~SocksGate();
    SocksGate(const SocksGate&) = delete;
    SocksGate& operator=(const SocksGate&) = delete;

    const SocketAddr& listen() const { return listen_; }
    // The address bound (the port the system chose when `listen` asked for 0).
    SocketAddr bound() const;
    const std::shared_ptr<SocksGateState>& state() const { return state_; }
    void stop();

private:
    SocketAddr listen_;
    std::shared_ptr<SocksGateState> state_;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

struct SocksSettings {
    SocketAddr listen;
    std::string via;
};

// Binds the listener and starts accepting on the endpoint's executor; the bind's error
// otherwise.
Result<std::unique_ptr<SocksGate>> socks_gate_start(SocksSettings settings,
                                                    std::shared_ptr<p2p::Endpoint> endpoint,
                                                    DefinitionSource membership,
                                                    std::optional<p2p::TransportSettings> transport = {},
                                                    GateLimits limits = {});

}  // namespace qv::streams
