#include "dataplane/p2p_link.hpp"

#include <algorithm>

#include "dataplane/report.hpp"

namespace qv::dataplane {

std::optional<std::size_t> P2pLink::max_datagram() const {
    const std::size_t n = conn_->max_datagram_size();
    if (n == 0) return std::nullopt;
    return n;
}

std::optional<PathReport> P2pLink::path_report() const { return connection_path_info(*conn_); }

namespace {

// The endpoint's queue of datagrams waiting for the congestion window drops the oldest beyond
// its limit, and each drop is a loss to the TCP flows inside. Past `crowded_at` the engine
// stops reading the device until the queue is down to `room_at`.
std::size_t crowded_at(const p2p::Connection& c) { return c.settings().datagram_queue / 2; }
std::size_t room_at(const p2p::Connection& c) { return c.settings().datagram_queue / 4; }

}  // namespace

std::expected<void, SendFailure> P2pLink::send(const proto::PacketBuffer& datagram) {
    auto r = conn_->send_datagram(datagram);
    if (r) {
        last_id_ = *r;
        return {};
    }
    return std::unexpected(SendFailure{r.error() == p2p::DatagramError::too_large,
                                       std::string(p2p::datagram_error_text(r.error()))});
}

std::expected<void, SendFailure> P2pLink::send_fragments(const proto::Fragments& fragments) {
    for (const auto& f : fragments)
        if (auto r = send(f); !r) return r;
    return {};
}

bool P2pLink::crowded() const {
    return conn_->queued_datagrams() >= std::max<std::size_t>(crowded_at(*conn_), 1);
}

asio::awaitable<void> P2pLink::wait_for_room() {
    // The queue holds ids last_id_ - queued + 1 up to last_id_, and sends them in order: once
    // the one `room_at` from the newest has a fate (acknowledged or lost), it is out, and at
    // most `room_at` wait behind it.
    for (;;) {
        const std::size_t queued = conn_->queued_datagrams();
        const std::size_t room = room_at(*conn_);
        if (queued <= room || closed() || last_id_ <= room) co_return;
        (void)co_await conn_->datagram_fate(last_id_ - room);
    }
}

asio::awaitable<std::optional<proto::PacketBuffer>> P2pLink::receive() {
    auto r = co_await conn_->read_datagram();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

std::optional<LinkEnd> P2pLink::end() const {
    auto reason = conn_->close_reason();
    if (!reason) return std::nullopt;
    return LinkEnd{reason->kind == p2p::CloseReason::Kind::application && reason->by_peer, reason->code,
                   escape_control(reason->text())};
}

asio::awaitable<std::optional<PathChange>> P2pLink::path_change(std::uint64_t seen) {
    auto info = co_await conn_->path_event(seen);
    if (!info) co_return std::nullopt;
    co_return PathChange{path_report_from(*info), info->generation};
}

asio::awaitable<std::expected<std::shared_ptr<DataLink>, DialFailure>> EndpointDialer::dial(
    const Peer& peer, const Bytes& label, const std::vector<Bytes>& extra_labels,
    const std::optional<p2p::TransportSettings>& transport, std::chrono::milliseconds limit) {
    p2p::NodeAddr addr{peer.id, peer.addresses, peer.relay_url};
    auto r = co_await endpoint_->connect(std::move(addr), label, extra_labels, transport, limit);
    if (!r) {
        const std::string text = r.error().joined();
        co_return std::unexpected(DialFailure{text == "timed out", escape_control(text)});
    }
    co_return std::make_shared<P2pLink>(std::move(*r));
}

std::vector<std::uint16_t> EndpointDialer::own_ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& s : endpoint_->bound_sockets()) ports.push_back(s.port());
    return ports;
}

asio::awaitable<void> accept_into(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Engine> engine) {
    for (;;) {
        auto in = co_await endpoint->accept();
        if (!in) co_return;
        engine->accept_connection(std::make_shared<P2pLink>(std::move(in->connection)));
    }
}

}  // namespace qv::dataplane
