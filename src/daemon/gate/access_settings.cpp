/*
 * Turns a network definition into the settings the access side's engine runs on. Customers are
 * copied into a vector and sorted, made into peers in that order and handed to the table builder;
 * ranges and served prefixes are filled in once the table exists. The single-address function and
 * the peer loop share one helper, so an address computed for one device equals the one in its peer
 * entry.
 */
#include "daemon/gate/access_settings.hpp"

#include <algorithm>
#include <array>

#include "base/hex.hpp"
#include "control/addressing.hpp"

namespace qv::daemon::gate {

namespace {

// The customers' /64 and a device's interface id: the network's part is derived once per table.
IpAddr in_customer_subnet(std::array<std::uint8_t, 16> subnet, const control::NetworkId& network,
                          const p2p::NodeId& id) {
    const auto iid = control::overlay_interface_id(network, id);
    // Bytes 0 to 7 keep the /64; the interface id is written from byte 8 on.
    std::copy(iid.begin(), iid.end(), subnet.begin() + 8);
    return IpAddr::v6(subnet);
}

}  // namespace

IpAddr customer_v6_address(const control::NetworkId& network, const p2p::NodeId& id) {
    return in_customer_subnet(control::overlay_customer_v6_prefix(network).addr().v6_bytes(), network, id);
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
    const auto subnet = control::overlay_customer_v6_prefix(state.network).addr().v6_bytes();
    std::vector<dataplane::Peer> peers;
    peers.reserve(customers.size());
    for (const auto& [addr, id] : customers) {
        dataplane::Peer p;
        // Five bytes give a name of ten hex digits.
        p.name = to_hex(ByteView(id.data(), 5));
        p.id = id;
        p.ipv6 = in_customer_subnet(subnet, state.network, id);
        p.ipv4 = addr;
        peers.push_back(std::move(p));
    }
    auto table =
        dataplane::peer_table_build(state.network, dataplane::LocalNode{me, ipv6, ipv4}, std::move(peers));
    if (!table) return std::unexpected(table.error());
    // The ranges are fields of the finished table, so they are set only after the build has
    // succeeded.
    table->ranges.ipv4 = state.pool ? *state.pool : *IpPrefix::parse("10.73.0.0/16");
    table->ranges.customers = state.customer_pool;
    table->ranges.ipv6 = control::overlay_v6_prefix(state.network);
    table->served = std::move(served);
    return table;
}

}  // namespace qv::daemon::gate
