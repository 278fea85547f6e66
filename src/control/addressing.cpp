/*
 * Derives the overlay's IPv6 prefixes and addresses by hashing ids, with no stored state.
 * overlay_global_id supplies the five bytes after fd that they all share. overlay_bytes adds a
 * subnet number, 0 for members and 1 for customers, and the callers fill in the low half where
 * they need a host part.
 */
#include "control/addressing.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"

namespace qv::control {
namespace {

using V6 = std::array<std::uint8_t, 16>;

V6 overlay_bytes(const NetworkId& network, std::uint8_t subnet) {
    V6 b{};
    b[0] = 0xfd;
    const auto gid = overlay_global_id(network);
    std::copy(gid.begin(), gid.end(), b.begin() + 1);
    b[6] = 0;
    // Bytes 8 to 15 stay zero, so the result can serve directly as a /64 prefix without host bits.
    b[7] = subnet;
    return b;
}

}  // namespace

OverlayGlobalId overlay_global_id(const NetworkId& network) {
    const auto h = crypto::blake3_derive_key(overlay_prefix_context, network);
    OverlayGlobalId out;
    std::copy_n(h.begin(), out.size(), out.begin());
    return out;
}

OverlayInterfaceId overlay_interface_id(const NetworkId& network, const NodeId& node) {
    // Starts uninitialised and is hashed whole, so the two ids must fill it, 32 bytes each.
    // Swapping them would change the member addresses.
    std::array<std::uint8_t, 64> material;
    std::copy(network.begin(), network.end(), material.begin());
    std::copy(node.begin(), node.end(), material.begin() + 32);
    return overlay_interface_id_from(crypto::blake3_derive_key(overlay_interface_context, material));
}

OverlayInterfaceId overlay_interface_id_from(const crypto::Hash& h) {
    OverlayInterfaceId out;
    std::copy_n(h.begin(), out.size(), out.begin());
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t x) { return x == 0; })) out.back() = 1;
    return out;
}

IpPrefix overlay_v6_prefix(const NetworkId& network) {
    V6 b{};
    b[0] = 0xfd;
    const auto gid = overlay_global_id(network);
    std::copy(gid.begin(), gid.end(), b.begin() + 1);
    // 8 bits of fd plus 40 of global id.
    return IpPrefix(IpAddr::v6(b), 48);
}

IpAddr overlay_member_v6_address(const NetworkId& network, const NodeId& node) {
    V6 b = overlay_bytes(network, 0);
    const auto iid = overlay_interface_id(network, node);
    std::copy(iid.begin(), iid.end(), b.begin() + 8);
    return IpAddr::v6(b);
}

IpPrefix overlay_customer_v6_prefix(const NetworkId& network) {
    return IpPrefix(IpAddr::v6(overlay_bytes(network, 1)), 64);
}

IpAddr overlay_customer_v6_address(const NetworkId& network) {
    V6 b = overlay_bytes(network, 1);
    b[15] = 1;
    return IpAddr::v6(b);
}

}  // namespace qv::control
