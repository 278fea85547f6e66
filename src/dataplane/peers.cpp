/*
 * Builds and checks the peer table, answers address and id lookups on it, and carries slots over
 * from one view to the next. A peer's position in `peers` is the key shared by all parts: the
 * address, id and route tables store it, and the slots stand in the same order. Settings come from
 * peer_table_build, then go into view_new for a first view or view_update for a later one. Both
 * must push exactly one slot per peer, in order, or lookups would return another peer's slot.
 */
#include "dataplane/peers.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/mix.hpp"
#include "control/addressing.hpp"

namespace qv::dataplane {

namespace {

// The copy avoids an unaligned read. The value depends on the machine's byte order, so hashes
// built from it suit in-memory tables only.
std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

const IpPrefix& default_ipv4_range() {
    static const IpPrefix p(IpAddr::v4({10, 73, 0, 0}), 16);
    return p;
}

}  // namespace

// Mixing in the family gives an IPv4 and an IPv6 address with equal bytes different hash inputs.
std::size_t IpAddrHash::operator()(const IpAddr& a) const {
    const std::uint8_t* p = a.v6_bytes().data();
    return mix64(word(p) ^ mix64(word(p + 8) + static_cast<std::uint64_t>(a.family())));
}

// Each word is mixed before it meets the next, so swapped or equal words do not simply cancel out
// as they would in a plain xor.
std::size_t NodeIdHash::operator()(const p2p::NodeId& id) const {
    return mix64(word(id.data()) ^
                 mix64(word(id.data() + 8) ^ mix64(word(id.data() + 16) ^ mix64(word(id.data() + 24)))));
}

std::string PeerConfigError::text() const {
    switch (kind) {
    case Kind::duplicate_endpoint: return fmt::format("endpoint {} is listed twice", to_hex(id));
    case Kind::duplicate_address: return fmt::format("overlay address {} is assigned twice", address);
    case Kind::self_as_peer: return fmt::format("the local endpoint {} is listed as a peer", to_hex(id));
    case Kind::duplicate_route: return fmt::format("the route {} goes to two peers", prefix);
    case Kind::outside_overlay:
        return fmt::format(
            "{}, a peer's own address, lies outside the overlay: peers would not be kept apart", address);
    case Kind::routed_peer: return fmt::format("peer {} carries routes: peers would not be kept apart", name);
    }
    return "the peer table is inconsistent";
}

std::expected<OverlaySettings, PeerConfigError> peer_table_build(const control::NetworkId& network,
                                                                 const LocalNode& local,
                                                                 std::vector<Peer> peers) {
    using K = PeerConfigError::Kind;
    OverlaySettings s;
    s.addresses.reserve(peers.size() * 2);
    s.ids.reserve(peers.size());
    std::set<IpPrefix> seen_routes;
    const std::optional<IpAddr> local_v4 = local.ipv4 ? std::optional(local.ipv4->addr()) : std::nullopt;
    for (std::uint32_t i = 0; i < peers.size(); ++i) {
        const Peer& p = peers[i];
        if (p.id == local.id) return std::unexpected(PeerConfigError{K::self_as_peer, p.id, {}, {}, {}});
        if (!s.ids.emplace(p.id, i).second)
            return std::unexpected(PeerConfigError{K::duplicate_endpoint, p.id, {}, {}, {}});
        // False means either this node's own address or one already taken by an earlier entry; the
        // caller reports both as duplicate_address.
        const auto add_address = [&](const IpAddr& a, bool is_local) -> bool {
            return !is_local && s.addresses.emplace(a, i).second;
        };
        if (p.ipv4 && !add_address(*p.ipv4, local_v4 && *local_v4 == *p.ipv4))
            return std::unexpected(PeerConfigError{K::duplicate_address, {}, *p.ipv4, {}, {}});
        if (p.ipv6 && !add_address(*p.ipv6, *p.ipv6 == local.ipv6))
            return std::unexpected(PeerConfigError{K::duplicate_address, {}, *p.ipv6, {}, {}});
        // The set spans all peers, so a range repeated within one peer's list ends the build as
        // well.
        for (const IpPrefix& r : p.routes) {
            // Two spellings of one range (host bits set or not) are one route.
            if (!seen_routes.insert(r.masked()).second)
                return std::unexpected(PeerConfigError{K::duplicate_route, {}, {}, r, {}});
            s.routes.emplace_back(r, i);
        }
    }
    std::stable_sort(s.routes.begin(), s.routes.end(),
                     [](const auto& a, const auto& b) { return a.first.len() > b.first.len(); });
    // Moved only now, because the loop above reads from `peers`; the stored indices stay valid
    // since the order does not change.
    s.peers = std::move(peers);
    s.network = network;
    s.local_id = local.id;
    s.local_ipv6 = local.ipv6;
    s.local_ipv4 = local.ipv4;
    s.ranges.ipv4 = local.ipv4 ? local.ipv4->masked() : default_ipv4_range();
    s.ranges.customers.reset();
    s.ranges.ipv6 = control::overlay_v6_prefix(network);
    return s;
}

// The address table is unordered, so with several addresses outside the overlay any one of them
// may be reported. The peer named for a route is the one with the longest prefix.
std::expected<void, PeerConfigError> peer_table_check(const OverlaySettings& s) {
    using K = PeerConfigError::Kind;
    for (const auto& [addr, index] : s.addresses)
        if (!control::overlay_ranges_contain_address(s.ranges, addr))
            return std::unexpected(PeerConfigError{K::outside_overlay, {}, addr, {}, {}});
    if (!s.routes.empty())
        return std::unexpected(
            PeerConfigError{K::routed_peer, {}, {}, {}, s.peers[s.routes.front().second].name});
    return {};
}

bool is_routable_unicast(const IpAddr& a) {
    if (a.is_v4()) {
        const auto b = a.v4_bytes();
        const std::uint32_t v = a.v4_u32();
        return (b[0] & 0xf0) != 0xe0 && !(b[0] == 169 && b[1] == 254) && b[0] != 127 && v != 0 &&
               v != 0xffffffffu;
    }
    const auto& b = a.v6_bytes();
    if (b[0] == 0xff) return false;
    // The top ten bits are compared, which covers fe80 through febf.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
    // With fifteen zero bytes in front, a last byte of 0 is the unspecified address and 1 is
    // loopback.
    const bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    return !(zero_head && (b[15] == 0 || b[15] == 1));
}

std::shared_ptr<Slot> EngineView::slot_for_id(const p2p::NodeId& id) const {
    const auto it = settings_.ids.find(id);
    if (it == settings_.ids.end() || it->second >= slots_.size()) return nullptr;
    return slots_[it->second];
}

// `current` compares the slot objects, not the ids. A peer removed by one update and added again
// by a later one has a new slot, so its old slot still finds an index but is not current.
std::optional<EngineView::SlotIndex> EngineView::slot_index(const Slot& slot) const {
    const auto it = settings_.ids.find(slot.id());
    if (it == settings_.ids.end() || it->second >= slots_.size()) return std::nullopt;
    return SlotIndex{it->second, slots_[it->second].get() == &slot};
}

std::optional<std::size_t> EngineView::address_owner(const IpAddr& a) const {
    const auto it = settings_.addresses.find(a);
    if (it == settings_.addresses.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> EngineView::peer_for_address(const IpAddr& a) const {
    if (auto owner = address_owner(a)) return owner;
    if (settings_.routes.empty()) return std::nullopt;
    if (control::overlay_ranges_contain_address(settings_.ranges, a)) return std::nullopt;
    if (!is_routable_unicast(a)) return std::nullopt;
    for (const auto& [prefix, index] : settings_.routes)
        if (control::prefix_covers_address(prefix, a)) return index;
    return std::nullopt;
}

bool EngineView::serves_address(const IpAddr& a) const {
    if (settings_.served.empty()) return false;
    if (control::overlay_ranges_contain_address(settings_.ranges, a) || !is_routable_unicast(a)) return false;
    return std::any_of(settings_.served.begin(), settings_.served.end(),
                       [&](const IpPrefix& p) { return control::prefix_covers_address(p, a); });
}

// A source owned by a peer is judged by the router rule alone and never reaches the announced
// prefixes. Those count just for sources outside the overlay and for packets that end at this
// node.
bool EngineView::accepts_handed_on(std::size_t from, const IpAddr& src, const IpAddr& dst) const {
    if (from >= settings_.peers.size()) return false;
    const Peer& peer = settings_.peers[from];
    if (const auto owner = address_owner(src)) {
        return settings_.hands_on && peer.router && *owner != from && serves_address(dst);
    }
    if (!is_local_address(dst) || control::overlay_ranges_contain_address(settings_.ranges, src) ||
        !is_routable_unicast(src))
        return false;
    return std::any_of(peer.origin.begin(), peer.origin.end(), [&](const IpPrefix& p) {
        // A prefix of length 0 would cover every source of its family and void the check, so it is
        // passed over.
        return p.len() != 0 && control::prefix_covers_address(p, src);
    });
}

bool EngineView::hands_on_to(const IpAddr& src, std::size_t to, const IpAddr& dst) const {
    if (!settings_.hands_on) return false;
    const auto owner = address_owner(src);
    // The destination must be reached through a route: a packet between two members' own addresses
    // is not handed on.
    return owner && *owner != to && !address_owner(dst) && to < settings_.peers.size() &&
           settings_.peers[to].router;
}

bool EngineView::is_local_address(const IpAddr& a) const {
    return a == settings_.local_ipv6 || (settings_.local_ipv4 && a == settings_.local_ipv4->addr());
}

std::shared_ptr<Slot> slot_new(const p2p::NodeId& local, const p2p::NodeId& peer) {
    // The two ends call this with the ids swapped, so for two different ids exactly one of them
    // gets true.
    return std::make_shared<Slot>(peer, local < peer);
}

std::shared_ptr<const EngineView> view_new(OverlaySettings settings) {
    std::vector<std::shared_ptr<Slot>> slots;
    slots.reserve(settings.peers.size());
    for (const Peer& p : settings.peers) slots.push_back(slot_new(settings.local_id, p.id));
    return std::make_shared<const EngineView>(std::move(settings), std::move(slots));
}

// Peers are matched by id, so a kept slot may change its index. From A, B to B, C, the slot of B
// moves from 1 to 0, C gets a new one and A is returned in `removed`. The old view is left
// untouched and shares the kept slots with the new one.
ViewUpdate view_update(const EngineView& old, OverlaySettings settings) {
    ViewUpdate u;
    std::vector<std::shared_ptr<Slot>> slots;
    slots.reserve(settings.peers.size());
    for (const Peer& p : settings.peers) {
        if (auto kept = old.slot_for_id(p.id)) {
            slots.push_back(std::move(kept));
            ++u.changes.kept;
        } else {
            slots.push_back(slot_new(settings.local_id, p.id));
            u.changes.added.push_back(p.name);
        }
    }
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!settings.ids.contains(old.peer(i).id)) {
            u.changes.removed.push_back(old.peer(i).name);
            u.removed.push_back(old.slots()[i]);
        }
    }
    // The settings are moved last, since the loops above still read their peers and ids.
    u.view = std::make_shared<const EngineView>(std::move(settings), std::move(slots));
    return u;
}

}  // namespace qv::dataplane
