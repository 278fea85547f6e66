#pragma once
// Incoming peer connections by protocol label: the map from label to handler that the start-up
// fills once, and the accept loop that hands each connection to its handler in a task of its
// own. A label without a handler is dropped with WARN "ignoring a connection: unsupported
// ALPN". Everything here runs on the endpoint's executor (its strand).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "dataplane/engine.hpp"
#include "gossip/gossip.hpp"
#include "p2p/endpoint.hpp"
#include "streams/stream_exit.hpp"

namespace qv::daemon {

inline constexpr std::string_view kDataPlaneLabel = "quorvanet/2";
inline constexpr std::string_view kAccessLabel = "quorvanet/access/1";
inline constexpr std::string_view kProxyLabel = streams::kProxyLabel;

// The endpoint has proven the peer's id and confirmed the handshake before a connection gets
// here, so a handler only serves.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual std::string describe() const = 0;
    // Serves one accepted connection until it ends.
    virtual asio::awaitable<Status> serve(std::shared_ptr<p2p::Connection> connection) = 0;
    virtual void shutdown() {}
};

// Built once at start-up, then shared read-only. Adding a label that is there replaces its
// handler.
class ProtocolMap {
public:
    void add(std::string_view label, std::shared_ptr<ProtocolHandler> handler);
    const std::shared_ptr<ProtocolHandler>* find(ByteView label) const;
    // The labels, in the map's order: what the endpoint offers.
    std::vector<Bytes> labels() const;
    bool empty() const { return handlers_.empty(); }

private:
    std::map<Bytes, std::shared_ptr<ProtocolHandler>> handlers_;
};

// The cell through which a data-plane label reaches the engine that serves it now: empty until
// the node enters a network (or its access side comes up), emptied when the gate stops.
using EngineCell = async::Watch<std::shared_ptr<dataplane::Engine>>;

// Application close codes of the data-plane handler.
inline constexpr std::uint64_t kCloseNotServing = 2;

// Hands data-plane connections to the engine in its cell: closed with code 2 "not serving"
// while the cell is empty, with code 0 "left" while its engine stops.
class DataPlaneHandler final : public ProtocolHandler {
public:
    explicit DataPlaneHandler(std::shared_ptr<EngineCell> cell) : cell_(std::move(cell)) {}
    std::string describe() const override;
    asio::awaitable<Status> serve(std::shared_ptr<p2p::Connection> connection) override;

private:
    std::shared_ptr<EngineCell> cell_;
};

// The gossip service, made once the endpoint is bound; read and written on the endpoint's strand.
struct GossipCell {
    std::shared_ptr<gossip::Gossip> service;
};

class GossipHandler final : public ProtocolHandler {
public:
    explicit GossipHandler(std::shared_ptr<GossipCell> cell) : cell_(std::move(cell)) {}
    std::string describe() const override { return "gossip"; }
    asio::awaitable<Status> serve(std::shared_ptr<p2p::Connection> connection) override;

private:
    std::shared_ptr<GossipCell> cell_;
};

// Hands "quorvanet/proxy/1" connections to the stream exit in its slot; an empty slot closes
// them with code 2 "not serving". Offered only with [forwarding] enabled.
class ProxyHandler final : public ProtocolHandler {
public:
    explicit ProxyHandler(std::shared_ptr<streams::Slot> slot) : slot_(std::move(slot)) {}
    std::string describe() const override { return "stream exit"; }
    asio::awaitable<Status> serve(std::shared_ptr<p2p::Connection> connection) override;

private:
    std::shared_ptr<streams::Slot> slot_;
};

// Takes every connection the endpoint accepts until it closes, each served in a task of its
// own; the tasks still running then are cancelled and awaited.
asio::awaitable<void> accept_loop_run(std::shared_ptr<p2p::Endpoint> endpoint,
                                      std::shared_ptr<const ProtocolMap> protocols);

}  // namespace qv::daemon
