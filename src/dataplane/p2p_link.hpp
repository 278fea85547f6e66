#pragma once
// The engine's connections and dials over the peer-to-peer endpoint, and the accept loop that
// hands incoming data-plane connections to an engine. Everything here runs on the endpoint's
// executor.

#include <memory>

#include <asio/awaitable.hpp>

#include "dataplane/engine.hpp"
#include "p2p/endpoint.hpp"

namespace qv::dataplane {

class P2pLink final : public DataLink {
public:
    explicit P2pLink(std::shared_ptr<p2p::Connection> conn) : conn_(std::move(conn)) {}
    std::optional<std::size_t> max_datagram() const override;
    std::optional<PathReport> path_report() const override;
    const p2p::NodeId& remote_id() const override { return conn_->remote_id(); }
    std::expected<void, SendFailure> send(const proto::PacketBuffer& datagram) override;
    std::expected<void, SendFailure> send_fragments(const proto::Fragments& fragments) override;
    asio::awaitable<std::optional<proto::PacketBuffer>> receive() override;
    std::optional<proto::PacketBuffer> try_receive() override { return conn_->try_read_datagram(); }
    bool crowded() const override;
    asio::awaitable<void> wait_for_room() override;
    void close(std::uint64_t code, std::string_view reason) override { conn_->close(code, reason); }
    bool closed() const override { return conn_->close_reason().has_value(); }
    std::optional<LinkEnd> end() const override;
    asio::awaitable<std::optional<PathChange>> path_change(std::uint64_t seen) override;
    const std::shared_ptr<p2p::Connection>& connection() const { return conn_; }

private:
    std::shared_ptr<p2p::Connection> conn_;
    std::uint64_t last_id_ = 0;  // the endpoint's id of the newest datagram sent
};

class EndpointDialer final : public Dialer {
public:
    explicit EndpointDialer(std::shared_ptr<p2p::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    asio::awaitable<std::expected<std::shared_ptr<DataLink>, DialFailure>> dial(
        const Peer& peer, const Bytes& label, const std::vector<Bytes>& extra_labels,
        const std::optional<p2p::TransportSettings>& transport, std::chrono::milliseconds limit) override;
    std::vector<std::uint16_t> own_ports() const override;

private:
    std::shared_ptr<p2p::Endpoint> endpoint_;
};

// Hands every connection the endpoint accepts to `engine`, until the endpoint closes.
asio::awaitable<void> accept_into(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Engine> engine);

}  // namespace qv::dataplane
