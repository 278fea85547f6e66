/*
 * Turns the data-plane engine's peer snapshots into the records the API sends. A request first
 * finds its engine with current_tun_engine, then hands that result to peers_request_reply, which
 * takes one snapshot and converts it peer by peer. A slot's status variant becomes a connection
 * record, and a connected slot carries its selected path through path_info_from, which the SOCKS
 * part of the status report uses too. Nothing is kept between calls.
 */
#include "daemon/core/reports_peers.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/customer/startup.hpp"
#include "daemon/node/node.hpp"
#include "ipc/display.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon::core {
namespace {

// Whole milliseconds, rounded down; a negative span is 0.
std::uint64_t millis_of(std::chrono::nanoseconds d) {
    // A negative count would wrap to a huge unsigned value in the cast below. 1,999,999 ns gives
    // 1.
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

// Splits a span so that the nanosecond part stays below one second: 1,234,567 us becomes 1 s and
// 234,567,000 ns. Zero and negative spans give an empty value.
ipc::SecsNanos secs_nanos(std::chrono::microseconds d) {
    if (d.count() <= 0) return {};
    const auto us = static_cast<std::uint64_t>(d.count());
    return {us / 1'000'000, static_cast<std::uint32_t>((us % 1'000'000) * 1000)};
}

ipc::ConnectionInfo connection_of(const dataplane::SlotStatus& status) {
    // std::visit needs an overload for each alternative, so a new slot state does not compile here
    // until it has a record.
    struct Visit {
        ipc::ConnectionInfo operator()(const dataplane::SlotIdle&) const { return ipc::conn::Idle{}; }
        ipc::ConnectionInfo operator()(const dataplane::SlotDialing&) const { return ipc::conn::Dialing{}; }
        ipc::ConnectionInfo operator()(const dataplane::SlotBackoff& b) const {
            return ipc::conn::Backoff{.retry_in_ms = millis_of(b.retry_in), .error = b.error};
        }
        ipc::ConnectionInfo operator()(const dataplane::SlotConnected& c) const {
            // A path or datagram limit the slot does not have stays absent instead of turning into
            // a zero.
            return ipc::conn::Connected{
                .dialed_by_us = c.dialed_by_us,
                .since_ms = millis_of(c.since),
                .path = c.path ? std::optional(path_info_from(*c.path)) : std::nullopt,
                .max_datagram = c.max_datagram ? std::optional<std::uint64_t>(*c.max_datagram) : std::nullopt,
                .spare = c.spare};
        }
    };
    return std::visit(Visit{}, status);
}

}  // namespace

ipc::PathInfo path_info_from(const dataplane::PathReport& path) {
    ipc::PathRecord record;
    // The kind decides which member of the address is read: the socket for a direct path, the text
    // for the other two.
    switch (path.address.kind) {
    case dataplane::PathAddress::Kind::direct: record.addr = p2p::to_socket_addr(path.address.socket); break;
    case dataplane::PathAddress::Kind::relay: record.addr = ipc::PathRecord::Relay{path.address.text}; break;
    case dataplane::PathAddress::Kind::other: record.addr = ipc::PathRecord::Other{path.address.text}; break;
    }
    // The endpoint measures a round trip from its first packet on, so every path has one.
    record.rtt = secs_nanos(path.rtt);
    const auto& s = path.stats;
    record.stats = ipc::PathStats{.mtu = s.mtu,
                                  .cwnd = s.cwnd,
                                  .sent_packets = s.sent_packets,
                                  .lost_packets = s.lost_packets,
                                  .congestion_events = s.congestion_events,
                                  .spurious_congestion_events = s.spurious_congestion_events,
                                  .black_holes = s.black_holes_detected};
    return ipc::path_info(record);
}

std::vector<ipc::PeerInfo> peer_infos_from(const std::vector<dataplane::PeerSnapshot>& peers) {
    std::vector<ipc::PeerInfo> out;
    out.reserve(peers.size());
    // A peer without an idle span gets no last activity, which keeps it apart from one active just
    // now, whose value is 0.
    for (const auto& p : peers)
        out.push_back(ipc::PeerInfo{.name = p.name,
                                    .endpoint_id = to_hex(p.id),
                                    .ipv4 = p.ipv4,
                                    .ipv6 = p.ipv6,
                                    .connection = connection_of(p.status),
                                    .tx_packets = p.tx_packets,
                                    .tx_bytes = p.tx_bytes,
                                    .rx_packets = p.rx_packets,
                                    .rx_bytes = p.rx_bytes,
                                    .last_activity_ms = p.idle
                                                            ? std::optional<std::uint64_t>(millis_of(*p.idle))
                                                            : std::nullopt});
    return out;
}

Result<std::shared_ptr<dataplane::Engine>> current_tun_engine(const Node& d) {
    // A customer device's gate holds its routers as peers.
    if (d.customer && d.customer->gate) return d.customer->gate->engine;
    // Outside a network the lookup's own error is returned here; a member without an engine gets
    // kNoTunGate instead.
    QV_TRY(auto current, current_network(d));
    if (!current->member_engine) return std::unexpected(Error(std::string(kNoTunGate)));
    return current->member_engine;
}

Result<ipc::Reply> peers_request_reply(const Result<std::shared_ptr<dataplane::Engine>>& engine) {
    // The test comes first because dereferencing a result that holds an error is undefined.
    if (!engine) return std::unexpected(engine.error());
    return ipc::PeersReply{peer_infos_from((*engine)->peer_snapshots())};
}

}  // namespace qv::daemon::core
