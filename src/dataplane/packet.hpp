#pragma once
// What the data path decides about one IP packet before it moves it: the header fields it
// reads, and the verdicts of the outbound and inbound checks in their fixed order, each naming
// the counter a refused packet moves. Pure: the engine does the I/O and the counting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/ip.hpp"
#include "dataplane/peers.hpp"

namespace qv::dataplane {

struct IpHeader {
    IpAddr src;
    IpAddr dst;
    std::uint8_t protocol = 0;    // IPv4 protocol, IPv6 next header
    std::size_t header_len = 0;   // 4 × IHL for IPv4, 40 for IPv6
    bool later_fragment = false;  // IPv4 with a fragment offset other than 0
};

// IPv6 needs 40 bytes; IPv4 a header length field of at least 5 and that many words present.
// None for an empty packet, another version, or a packet too short.
std::optional<IpHeader> ip_header_read(ByteView packet);

// The UDP source port of a packet whose UDP header directly follows the IP header (IPv4: the
// first fragment only); IPv6 extension headers are not followed.
std::optional<std::uint16_t> udp_source_port(ByteView packet, const IpHeader& h);

// The last address a path looked up and the peer it belongs to: the packets of a burst mostly
// share one. Good for one view: its holder clears it whenever it takes a newer view.
class PeerCache {
public:
    std::optional<std::size_t> peer_for_address(const EngineView& view, const IpAddr& a) {
        if (!valid_ || !(a == addr_)) {
            addr_ = a;
            peer_ = view.peer_for_address(a);
            valid_ = true;
        }
        return peer_;
    }
    void clear() { valid_ = false; }

private:
    bool valid_ = false;
    IpAddr addr_;
    std::optional<std::size_t> peer_;
};

struct Outbound {
    enum class Kind : std::uint8_t {
        malformed,        // dropped_malformed
        not_local,        // dropped_not_local, no ICMP error
        loop,             // dropped_loop: the endpoint's own traffic routed into the overlay
        no_route,         // dropped_no_route, answered "host unreachable"
        no_route_silent,  // dropped_no_route: this node's own subnet broadcast or network address
        peer,             // goes to `peer`
    };
    Kind kind = Kind::malformed;
    std::size_t peer = 0;
    IpHeader header;
};
// A packet read from the overlay interface: malformed, then the source, the loop and the
// destination checks, in that order.
Outbound outbound_classify(const EngineView& view, ByteView packet, std::span<const std::uint16_t> own_ports);
// The same, looking the destination's peer up through `cache` (kept for `view`).
Outbound outbound_classify(const EngineView& view, ByteView packet, std::span<const std::uint16_t> own_ports,
                           PeerCache& cache);

struct Inbound {
    enum class Kind : std::uint8_t {
        malformed,  // dropped_malformed
        spoofed,    // dropped_spoofed: the source is not the sending peer's
        apart,      // dropped_apart: for another peer, on an engine that keeps peers apart
        not_local,  // dropped_not_local
        deliver,    // written into the overlay interface
    };
    Kind kind = Kind::malformed;
    IpHeader header;
};
// A packet that arrived from the peer at `peer`: its header, its source, its destination.
Inbound inbound_classify(const EngineView& view, ByteView packet, std::size_t peer, bool check_peers);
// The same, looking the source's peer up through `cache` (kept for `view`).
Inbound inbound_classify(const EngineView& view, ByteView packet, std::size_t peer, bool check_peers,
                         PeerCache& cache);
// The same for a packet whose header the caller has read already.
Inbound inbound_classify(const EngineView& view, const IpHeader& header, std::size_t peer, bool check_peers,
                         PeerCache& cache);

}  // namespace qv::dataplane
