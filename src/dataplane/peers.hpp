#pragma once
// The peer table of an engine and its view. The table (`OverlaySettings`) lists the peers with
// their overlay addresses, the routes they carry and where they are dialled; the view adds
// one slot per peer and answers the data path's questions: which peer owns an address, which
// slot belongs to a node id, whether a connection's slot is still current, whether this node
// serves a destination. Settings and views are immutable once built and shared by reference;
// the lookups take no lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/rules.hpp"
#include "control/types.hpp"
#include "dataplane/slot.hpp"
#include "p2p/types.hpp"

namespace qv::dataplane {

struct Peer {
    std::string name;
    std::vector<IpPrefix> routes;
    p2p::NodeId id{};
    std::vector<p2p::SocketAddr> addresses;  // where it is dialled, in order
    std::optional<std::string> relay_url;
    std::optional<IpAddr> ipv4;
    std::optional<IpAddr> ipv6;
    // A router of the network: what it hands on from other members' addresses may leave here
    // (on an engine that hands on itself).
    bool router = false;
    // The prefixes but default routes that the peer announces: it is where packets from those
    // addresses come from, whichever way this node's own routes go.
    std::vector<IpPrefix> origin;
};

struct LocalNode {
    p2p::NodeId id{};
    IpAddr ipv6;
    std::optional<IpPrefix> ipv4;  // this node's address with its pool's length, e.g. 10.4.0.7/16
};

struct IpAddrHash {
    std::size_t operator()(const IpAddr& a) const;
};
struct NodeIdHash {
    std::size_t operator()(const p2p::NodeId& id) const;
};

struct OverlaySettings {
    std::vector<Peer> peers;
    // (prefix, peer index) for every route of every peer, longest prefix first; equal lengths
    // keep the peers' order and each peer's order.
    std::vector<std::pair<IpPrefix, std::uint32_t>> routes;
    std::vector<IpPrefix> served;  // this node's own prefixes; set by the creator
    // A router: other members' packets go on between its routers and its own tables; set by the
    // creator.
    bool hands_on = false;
    std::unordered_map<IpAddr, std::uint32_t, IpAddrHash> addresses;
    std::unordered_map<p2p::NodeId, std::uint32_t, NodeIdHash> ids;
    control::NetworkId network{};
    p2p::NodeId local_id{};
    IpAddr local_ipv6;
    std::optional<IpPrefix> local_ipv4;
    control::OverlayRanges ranges;
};

struct PeerConfigError {
    enum class Kind : std::uint8_t {
        duplicate_endpoint,
        duplicate_address,
        self_as_peer,
        duplicate_route,
        outside_overlay,
        routed_peer,
    };
    Kind kind = Kind::duplicate_endpoint;
    p2p::NodeId id{};  // duplicate_endpoint, self_as_peer
    IpAddr address;    // duplicate_address, outside_overlay
    IpPrefix prefix;   // duplicate_route
    std::string name;  // routed_peer

    std::string text() const;
    Error to_error() const { return Error(text()); }
};

// Builds the table from the creator's peers, in order; the first inconsistency ends it. The
// IPv4 range becomes this node's pool (10.73.0.0/16 without an IPv4 address), the IPv6 range
// the network's overlay /48; `served` starts empty.
std::expected<OverlaySettings, PeerConfigError> peer_table_build(const control::NetworkId& network,
                                                                 const LocalNode& local,
                                                                 std::vector<Peer> peers);
// For an engine that keeps its peers apart: every peer address inside the overlay, no routes.
std::expected<void, PeerConfigError> peer_table_check(const OverlaySettings& settings);

// Not multicast, link-local, loopback, unspecified or (IPv4) the broadcast address.
bool is_routable_unicast(const IpAddr& a);

struct PeerChanges {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::size_t kept = 0;
};

class EngineView {
public:
    EngineView(OverlaySettings settings, std::vector<std::shared_ptr<Slot>> slots)
        : settings_(std::move(settings)), slots_(std::move(slots)) {}

    const OverlaySettings& settings() const { return settings_; }
    const std::vector<std::shared_ptr<Slot>>& slots() const { return slots_; }
    std::size_t size() const { return slots_.size(); }
    const Peer& peer(std::size_t i) const { return settings_.peers[i]; }

    std::shared_ptr<Slot> slot_for_id(const p2p::NodeId& id) const;
    struct SlotIndex {
        std::size_t index = 0;
        bool current = false;  // the view's slot at `index` is this very slot
    };
    // Where the slot's peer sits in this view; none when its id left the table.
    std::optional<SlotIndex> slot_index(const Slot& slot) const;
    // The peer an address belongs to: its own address, else (outside the overlay, unicast
    // only) the peer of the longest route that covers it.
    std::optional<std::size_t> peer_for_address(const IpAddr& a) const;
    // Whether an address that is not one of this node's own is served by this node.
    bool serves_address(const IpAddr& a) const;
    // Whether a packet from peer `from` with this source may come from it although the source is
    // not its own: handed on by a router, for a destination that leaves here; or from an address
    // that the peer announces, to this node.
    bool accepts_handed_on(std::size_t from, const IpAddr& src, const IpAddr& dst) const;
    // Whether a packet from the interface with another member's source may go on to `to`, the
    // peer a route gives its destination: only on an engine that hands on.
    bool hands_on_to(const IpAddr& src, std::size_t to, const IpAddr& dst) const;
    // The peer whose own address this is, by the address table alone.
    std::optional<std::size_t> address_owner(const IpAddr& a) const;
    // One of this node's own overlay addresses.
    bool is_local_address(const IpAddr& a) const;

private:
    OverlaySettings settings_;
    std::vector<std::shared_ptr<Slot>> slots_;
};

std::shared_ptr<Slot> slot_new(const p2p::NodeId& local, const p2p::NodeId& peer);
std::shared_ptr<const EngineView> view_new(OverlaySettings settings);

struct ViewUpdate {
    std::shared_ptr<const EngineView> view;
    PeerChanges changes;
    std::vector<std::shared_ptr<Slot>> removed;
};
// The new view keeps the slot of every peer whose node id stays.
ViewUpdate view_update(const EngineView& old, OverlaySettings settings);

}  // namespace qv::dataplane
