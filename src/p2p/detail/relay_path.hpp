#pragma once
// The relay side of the endpoint: the home relay, connections to the relays of peers, address
// discovery, and relayed packets.
//
// A relayed path looks to the QUIC library like any other: its remote address is one of the
// IPv6 discard prefix 100::/64 (which no real peer has), 100::<route>, where a route is a peer's
// node id with the relay URL its packets travel through. The socket's send hands packets to such
// an address to the relay client of the route; packets from a relay enter the endpoint as if
// they came from the route's address on the connection's own socket. So the library's path
// validation and migration move a connection between a relayed path and a direct one.
//
// Home relay: every configured relay is dialled at once and the first to accept our key (the
// one that answers fastest: TCP, TLS and the proof are several round trips) becomes home; the
// others are stopped. Home is kept while its connection holds; when it drops, all of them race
// again, each reconnecting with its own backoff.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "base/async/signal.hpp"
#include "p2p/detail/udp.hpp"
#include "p2p/endpoint.hpp"

// Not the relay's headers: they bring base's SocketAddr, which files that include the endpoint's
// internals with both namespaces open would find ambiguous with ours.
namespace qv::relay {
class Client;
}

namespace qv::p2p::detail {

struct EndpointImpl;
class UdpSocket;

// 100::<route>: the route's address; the port is fixed.
SocketAddr relay_route_addr(std::uint32_t route);
std::optional<std::uint32_t> relay_route_of(const sockaddr* sa);
std::optional<std::uint32_t> relay_route_of(const SocketAddr& a);

// Whether a datagram is one of the punching messages (punch.cpp), not QUIC: it starts with their
// four magic bytes. One byte would not do: a QUIC packet may have its fixed bit cleared.
bool is_punch_message(const std::uint8_t* data, std::size_t len);

// The socket's own addresses with its port, at most 4, none loopback or link-local: those of the
// interfaces that are up when it is bound to the unspecified address (punch.cpp).
std::vector<SocketAddr> lan_addrs(const UdpSocket& sock);

class RelayPaths {
public:
    explicit RelayPaths(EndpointImpl& ep, std::vector<std::string> urls);
    ~RelayPaths();
    RelayPaths(const RelayPaths&) = delete;
    RelayPaths& operator=(const RelayPaths&) = delete;

    void start();
    void stop();
    bool enabled() const { return !urls_.empty(); }

    // The route (and its address) to `peer` through `url`, made on first use; the relay is
    // dialled when no connection to it exists. Nullopt when relays are off or the table is full.
    std::optional<SocketAddr> route_to(const NodeId& peer, const std::string& url);
    // Where the connection of a relayed path reaches: the route's relay URL.
    std::optional<std::string> url_of(const SocketAddr& a) const;
    std::optional<NodeId> peer_of(const SocketAddr& a) const;

    // A packet (or a GSO train of `segment`-byte packets) the socket was asked to send to a
    // route's address.
    void send(const sockaddr* to, const std::uint8_t* data, std::size_t len, std::size_t segment);
    // A datagram that came to `sock` from an address a discovery is waiting on; true if it was
    // a discovery answer.
    bool take_discovery(UdpSocket* sock, const std::uint8_t* data, std::size_t len, const SocketAddr& from);

    const std::optional<std::string>& home() const { return home_; }
    std::vector<SocketAddr> public_addrs() const;
    // The network check of the last finished discovery round (Endpoint::net_report).
    const std::optional<NetReport>& net_report() const { return report_; }
    async::Signal& changed() { return changed_; }
    std::uint64_t relayed_in() const { return packets_in_; }
    std::uint64_t relayed_out() const { return packets_out_; }

    // Hole punching (punch.cpp). The dialler of a connection on a relayed path sends its public
    // addresses to the peer through the relay; the peer answers with its own; both send probes
    // from the connection's socket to the other's addresses, which opens their NATs' mappings
    // toward each other; the first probe (or answer) the dialler hears names the address it
    // moves the connection to, by QUIC path validation. At the deadline the attempt gives up
    // and the connection stays on the relay.
    void start_punch(const std::shared_ptr<ConnImpl>& conn);
    // A punching message that came directly to `sock`.
    void on_direct_punch(UdpSocket* sock, const std::uint8_t* data, std::size_t len, const SocketAddr& from);
    PunchStats punch_stats() const { return punch_stats_; }
    // A connection's path changed (ConnImpl::sync_path): a punching attempt that moved it ends.
    void path_moved(ConnImpl& conn);

private:
    struct Link {
        std::string url;
        std::unique_ptr<relay::Client> client;
        std::chrono::steady_clock::time_point started;
        std::deque<std::pair<NodeId, Bytes>> waiting;  // until the relay accepts our key
        std::size_t waiting_bytes = 0;
    };
    struct Route {
        NodeId peer{};
        std::string url;
    };
    // One socket's discovery at one relay address. The home relay's, at the address its
    // connection reached, gives the public addresses; the others (every configured relay at
    // one address of each family) only serve the network check.
    struct Discovery {
        UdpSocket* sock = nullptr;
        SocketAddr target;
        std::string url;
        bool home = false;
        // A nonce for each try (relay::Nonce), so that an answer times its own request.
        std::vector<std::pair<std::array<std::uint8_t, 16>, std::chrono::steady_clock::time_point>> sent;
        std::optional<SocketAddr> found;
        std::optional<std::chrono::steady_clock::duration> rtt;
    };

    using Token = std::array<std::uint8_t, 16>;
    struct Punch {
        std::weak_ptr<ConnImpl> conn;
        bool dialler = false;
        NodeId peer{};
        std::string url;
        std::vector<SocketAddr> theirs;
        bool answered = false;  // the dialler has the peer's addresses
        std::chrono::steady_clock::time_point started, deadline, next_offer, migrating_since, first_probe;
        bool migrating = false;
    };

    Link* link(const std::string& url);
    void on_relayed_punch(const std::string& url, const NodeId& from, ByteView msg);
    void send_offer(const Token& token, Punch& p, std::uint8_t type);
    void punch_tick();
    void arm_punch();
    void migrate(Punch& p, const SocketAddr& to);
    void finish_moved(Punch& p, ConnImpl& conn);
    void race();
    void on_state(const std::string& url, bool up);
    void on_packet(const std::string& url, const NodeId& from, Bytes packet);
    void discover();
    void discovery_tick();
    void resolve_relays();
    void make_report();
    bool configured(const std::string& url) const;

    EndpointImpl& ep_;
    std::vector<std::string> urls_;
    std::map<std::string, std::unique_ptr<Link>> links_;
    std::optional<std::string> home_;
    std::vector<Route> routes_;
    std::map<std::pair<NodeId, std::string>, std::uint32_t> route_ids_;
    std::vector<Discovery> discoveries_;
    // Where each configured relay answers discovery, at most one address of each family, as
    // its host name resolved; and the round trip of its last session.
    std::map<std::string, std::vector<SocketAddr>> discovery_addrs_;
    std::map<std::string, std::chrono::steady_clock::duration> session_rtts_;
    std::optional<NetReport> report_;
    // Cleared by the destructor: a resolution that ends later finds no one to tell.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    asio::steady_timer discovery_timer_;
    async::Signal changed_;
    std::map<Token, Punch> punches_;
    // Connections this side moved to a direct path: watched for the path's death (a NAT that
    // forgot the mapping), which takes them back to the relay and punching again.
    struct Punched {
        std::weak_ptr<ConnImpl> conn;
        NodeId peer{};
        std::string url;
    };
    std::vector<Punched> punched_;
    void watch_punched();
    asio::steady_timer punch_timer_;
    bool punch_armed_ = false;
    PunchStats punch_stats_;
    bool stopped_ = false;
    std::uint64_t packets_in_ = 0, packets_out_ = 0;
};

}  // namespace qv::p2p::detail
