/*
 * Turns the bytes of one IP packet into a verdict by reading its header and then asking an
 * EngineView who owns or serves the two addresses. Both classifiers return at the first check that
 * settles the matter, so the order of the checks decides which verdict a packet gets. The
 * overloads without a cache run the full ones with a temporary. The cache holds destinations on
 * the outbound path and sources on the inbound one.
 */
#include "dataplane/packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/endian.hpp"

namespace qv::dataplane {

std::optional<IpHeader> ip_header_read(ByteView p) {
    if (p.empty()) return std::nullopt;
    IpHeader h;
    switch (p[0] >> 4) {
    case 4: {
        h.header_len = std::size_t{p[0] & 0x0fu} * 4;
        // A first byte of 0x45 gives 5 * 4 = 20 bytes. The size test comes before the fixed
        // offsets up to 19 are read.
        if (h.header_len < 20 || p.size() < h.header_len) return std::nullopt;
        h.src = IpAddr::v4({p[12], p[13], p[14], p[15]});
        h.dst = IpAddr::v4({p[16], p[17], p[18], p[19]});
        h.protocol = p[9];
        // The mask drops the three flag bits. Bytes 0x20 0x00, a first fragment with more to
        // follow, give 0; 0x00 0xb9 give 185, a later one.
        h.later_fragment = ((p[6] & 0x1f) << 8 | p[7]) != 0;
        return h;
    }
    case 6: {
        if (p.size() < 40) return std::nullopt;
        std::array<std::uint8_t, 16> a;
        std::memcpy(a.data(), p.data() + 8, 16);
        h.src = IpAddr::v6(a);
        std::memcpy(a.data(), p.data() + 24, 16);
        h.dst = IpAddr::v6(a);
        h.protocol = p[6];
        h.header_len = 40;
        return h;
    }
    default: return std::nullopt;
    }
}

std::optional<std::uint16_t> udp_source_port(ByteView p, const IpHeader& h) {
    // A later fragment carries payload where the ports would be, so its bytes must not be read as
    // a port.
    if (h.protocol != 17 || h.later_fragment || p.size() < h.header_len + 2) return std::nullopt;
    return load_be16(&p[h.header_len]);
}

namespace {

// This node's own IPv4 subnet's broadcast or network address, for subnets of 4 or more.
bool own_subnet_edge(const OverlaySettings& s, const IpAddr& dst) {
    // A /31 or /32 has no separate network and broadcast address.
    if (!dst.is_v4() || !s.local_ipv4 || s.local_ipv4->len() > 30) return false;
    const std::uint8_t len = s.local_ipv4->len();
    const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
    const std::uint32_t a = s.local_ipv4->addr().v4_u32(), d = dst.v4_u32();
    return d == (a | ~mask) || d == (a & mask);
}

}  // namespace

Outbound outbound_classify(const EngineView& view, ByteView packet,
                           std::span<const std::uint16_t> own_ports) {
    PeerCache cache;
    return outbound_classify(view, packet, own_ports, cache);
}

Outbound outbound_classify(const EngineView& view, ByteView packet, std::span<const std::uint16_t> own_ports,
                           PeerCache& cache) {
    using K = Outbound::Kind;
    Outbound out;
    auto h = ip_header_read(packet);
    if (!h) return out;
    out.header = *h;
    if (!view.is_local_address(h->src) && !view.serves_address(h->src)) {
        // A router hands another member's packet on to the router its route goes via.
        const auto to = cache.peer_for_address(view, h->dst);
        if (!to || !view.hands_on_to(h->src, *to, h->dst)) {
            out.kind = K::not_local;
            return out;
        }
    }
    if (auto port = udp_source_port(packet, *h);
        port && std::find(own_ports.begin(), own_ports.end(), *port) != own_ports.end()) {
        out.kind = K::loop;
        return out;
    }
    // After a handed-on source this repeats the lookup above, which the cache then answers.
    if (auto peer = cache.peer_for_address(view, h->dst)) {
        out.kind = K::peer;
        out.peer = *peer;
        return out;
    }
    out.kind = own_subnet_edge(view.settings(), h->dst) ? K::no_route_silent : K::no_route;
    return out;
}

Inbound inbound_classify(const EngineView& view, ByteView packet, std::size_t peer, bool check_peers) {
    PeerCache cache;
    return inbound_classify(view, packet, peer, check_peers, cache);
}

Inbound inbound_classify(const EngineView& view, ByteView packet, std::size_t peer, bool check_peers,
                         PeerCache& cache) {
    auto h = ip_header_read(packet);
    if (!h) return Inbound{};
    return inbound_classify(view, *h, peer, check_peers, cache);
}

Inbound inbound_classify(const EngineView& view, const IpHeader& h, std::size_t peer, bool check_peers,
                         PeerCache& cache) {
    using K = Inbound::Kind;
    Inbound in;
    in.header = h;
    // An unknown source yields an empty optional, which differs from every index, so it too needs
    // accepts_handed_on.
    if (cache.peer_for_address(view, h.src) != peer && !view.accepts_handed_on(peer, h.src, h.dst)) {
        in.kind = K::spoofed;
        return in;
    }
    if (view.is_local_address(h.dst) || view.serves_address(h.dst)) {
        in.kind = K::deliver;
        return in;
    }
    // This asks the address table alone: a destination known just through a route stays not_local,
    // as does one owned by the sender itself.
    const auto owner = view.address_owner(h.dst);
    in.kind = check_peers && owner && *owner != peer ? K::apart : K::not_local;
    return in;
}

}  // namespace qv::dataplane
