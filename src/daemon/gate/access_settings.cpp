#include "daemon/gate/access_settings.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "control/addressing.hpp"

namespace qv::daemon::gate {

IpAddr customer_v6_address(const control::NetworkId& network, const p2p::NodeId& id) {
    auto b = control::overlay_member_v6_address(network, id).v6_bytes();
    b[6] = 0;
    b[7] = 1;
    return IpAddr::v6(b);
}

std::expected<dataplane::OverlaySettings, dataplane::PeerConfigError> overlay_prefix_of_network(
    const control::Definition& state, const p2p::NodeId& me, const std::optional<IpPrefix>& ipv4,
    const IpAddr& ipv6, std::vector<IpPrefix> served) {
    std::vector<std::pair<std::optional<IpAddr>, p2p::NodeId>> customers;
    customers.reserve(state.customers.by_id.size());
    for (const auto& [id, addr] : state.customers.by_id) customers.emplace_back(addr, id);
    std::sort(customers.begin(), customers.end(), [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return !a.first.has_value();
        if (a.first && *a.first != *b.first) return a.first->v4_bytes() < b.first->v4_bytes();
        return a.second < b.second;
    });
    std::vector<dataplane::Peer> peers;
    peers.reserve(customers.size());
    for (const auto& [addr, id] : customers) {
        dataplane::Peer p;
        p.name = to_hex(ByteView(id.data(), 5));
        p.id = id;
        p.ipv6 = customer_v6_address(state.network, id);
        p.ipv4 = addr;
        peers.push_back(std::move(p));
    }
    auto table =
        dataplane::peer_table_build(state.network, dataplane::LocalNode{me, ipv6, ipv4}, std::move(peers));
    if (!table) return std::unexpected(table.error());
    table->ranges.ipv4 = state.pool ? *state.pool : *IpPrefix::parse("10.73.0.0/16");
    table->ranges.customers = state.customer_pool;
    table->ranges.ipv6 = control::overlay_v6_prefix(state.network);
    table->served = std::move(served);
    return table;
}

}  // namespace qv::daemon::gate
