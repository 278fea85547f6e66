#pragma once
// The daemon's configuration: the records read from its TOML file, key for key. Each record's
// fields are in the order of its keys (the order of the key lists in the reader's messages).
// `Config` is a plain value: built once by the reader, then shared read-only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "base/socket_addr.hpp"
#include "base/url.hpp"
#include "control/types.hpp"

namespace qv::daemon::config {

// A relay's URL, read once and shared by every copy of the configuration.
using RelayUrl = std::shared_ptr<const Url>;

struct Interface {
    bool enabled = true;
    std::string name = "quorvanet0";
    std::uint16_t mtu = 1280;
    std::optional<std::uint32_t> vrf;
};

enum class Congestion : std::uint8_t { cubic = 0, newreno = 1, bbr = 2, none = 3 };
const char* congestion_name(Congestion c);

struct EndpointSection {
    std::optional<std::vector<RelayUrl>> relays;  // absent: the endpoint's default relays
    bool n0_address_lookup = true;
    std::vector<Url> lookup;
    bool mdns = false;
    std::uint16_t port = 0;
    std::vector<SocketAddr> bind;
    std::vector<std::filesystem::path> extra_ca_roots;
    std::map<std::string, std::vector<IpAddr>> hosts;  // sorted by name, byte order
    Congestion congestion = Congestion::cubic;
    Congestion wire_congestion = Congestion::none;
    std::uint32_t packet_threshold = 100;
};

struct Hint {
    std::string name;  // a member's name, or "*" for every member
    std::optional<RelayUrl> relay;
    std::vector<SocketAddr> direct;
};

// The one word `[forwarding] upstream` takes: the host's uplink.
enum class Upstream : std::uint8_t { uplink };

struct Forwarding {
    bool enabled = false;
    std::optional<Upstream> upstream;
};

struct WrittenRoute {
    std::optional<IpPrefix> prefix;
    std::optional<std::string> to;
    std::vector<std::string> via;
};

struct SetConfig {
    std::string name;
    std::filesystem::path prefixes;
};

// `[dns] servers`: a list of addresses, or the exit's own DNS server.
struct DnsExit {
    friend bool operator==(const DnsExit&, const DnsExit&) = default;
};
using Written = std::variant<std::vector<IpAddr>, DnsExit>;

struct Dns {
    Written servers = std::vector<IpAddr>{IpAddr::v4({9, 9, 9, 9}), IpAddr::v4({1, 1, 1, 1})};
};

struct Resolver {
    SocketAddr here;
    std::vector<std::string> sets;
};

struct Socks {
    SocketAddr listen;
    std::string via;
};

struct Uplink {
    std::string interface;
};

struct Lan {
    std::string interface;
    IpPrefix address;  // the router's own address with the LAN's length; host bits kept
};

struct AccessRouter {
    std::string name;
    control::NodeId id{};
    std::optional<RelayUrl> relay;
    std::vector<SocketAddr> direct;
};

struct Access {
    bool serve = false;
    std::optional<std::uint32_t> vrf;
    std::optional<std::uint32_t> tables;
    std::optional<control::NetworkId> network;
    std::optional<IpPrefix> ipv4;
    std::optional<std::string> pin;
    std::optional<std::string> registrar;
    std::vector<AccessRouter> router;
};

// Derived from the [[route]] entries by the load: a member's route into its network.
struct RouteChoice {
    IpPrefix prefix;
    std::vector<std::string> via;
    friend bool operator==(const RouteChoice&, const RouteChoice&) = default;
};

// A router's route: to a prefix or a [[set]], via routers and perhaps, last, the uplink.
struct RouteTarget {
    std::variant<IpPrefix, std::string> v;  // a prefix, or a set's name
    bool is_prefix() const { return v.index() == 0; }
    const IpPrefix& prefix() const { return std::get<0>(v); }
    const std::string& set_name() const { return std::get<1>(v); }
    std::string to_string() const { return is_prefix() ? prefix().to_string() : set_name(); }
    friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

struct RouteHop {
    std::optional<std::string> router;  // absent: the host's uplink
    bool is_uplink() const { return !router; }
    friend bool operator==(const RouteHop&, const RouteHop&) = default;
};

struct RouterRoute {
    RouteTarget to;
    std::vector<RouteHop> via;
    friend bool operator==(const RouterRoute&, const RouterRoute&) = default;
};

struct Config {
    std::optional<std::filesystem::path> chain;
    std::uint64_t announce_interval = 300;
    Interface interface;
    EndpointSection endpoint;
    std::vector<Hint> hint;
    Forwarding forwarding;
    std::vector<WrittenRoute> route;
    std::vector<SetConfig> set;
    Dns dns;
    std::optional<Resolver> resolver;
    std::optional<Socks> socks;
    std::optional<Uplink> uplink;
    std::optional<Lan> lan;
    std::optional<Access> access;

    // Derived by the load from `route`, in file order; no key of the file sets them.
    std::vector<RouteChoice> member_routes;
    std::vector<RouterRoute> router_routes;
};

}  // namespace qv::daemon::config
