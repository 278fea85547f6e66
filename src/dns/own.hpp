#pragma once
// The daemon's own DNS on a node whose overlay may carry the host's default route: `Outside`
// finds the DNS servers that lie outside the overlay (the uplink's, from /etc/resolv.conf, or
// from systemd-resolved when that file names only its stub) on its first lookup, and asks them
// from sockets that carry the daemon's mark, so that the policy rules send the questions through
// the main table rather than into the overlay. Without any such server it asks the public
// resolvers it is given.
//
//   auto outside = std::make_shared<Outside>("quorvanet0", OutsideSettings{});
//   auto ips = co_await outside->lookup_ipv4("relay.example.net");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/bytes.hpp"
#include "base/resolver.hpp"
#include "base/socket_addr.hpp"

namespace qv::dns {

// One entry of resolved's `DNS` or `FallbackDNS`: interface index (0 global), family (2, 10),
// address bytes.
struct ResolvedDnsEntry {
    std::int32_t ifindex = 0;
    std::int32_t family = 0;
    Bytes address;
};

// Reads one of resolved's properties ("DNS", "FallbackDNS"); the error says what failed.
using ResolvedReader = std::function<Result<std::vector<ResolvedDnsEntry>>(const std::string& property)>;

// The public resolvers asked when no server outside the overlay is known (and after those
// servers fail). Tests give stand-ins.
std::vector<SocketAddr> public_resolvers_preset();

struct OutsideSettings {
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    std::filesystem::path sys_class_net = "/sys/class/net";
    // Null: resolved cannot be read in this build ("connecting to the system bus" fails).
    std::function<Result<ResolvedReader>()> resolved_connect;
    std::vector<SocketAddr> fallback = public_resolvers_preset();
    // Each question to one server; servers are asked one after the other.
    std::chrono::milliseconds attempt{2000};
    // Tests without CAP_NET_ADMIN or of the discovery alone leave the sockets unmarked.
    bool mark = true;
};

// The "nameserver" lines of a resolv.conf text that name an address, in order, port 53. A zone
// after "%" on a link-local address that names an interface (by number or by name) becomes the
// scope; any other zone is dropped (scope 0).
std::vector<SocketAddr> resolv_conf_nameservers_in(std::string_view text);
// Of the file; an unreadable file gives none.
std::vector<SocketAddr> resolv_conf_nameservers(const std::filesystem::path& path = "/etc/resolv.conf");

// The entries kept as servers outside the overlay: not on the overlay's link, not loopback,
// well-formed; link-local IPv6 takes its entry's interface as scope.
std::vector<SocketAddr> resolved_dns_servers_outside(const std::vector<ResolvedDnsEntry>& entries,
                                                     std::optional<std::uint32_t> overlay_index);

class Outside final : public Resolver {
public:
    Outside(std::string interface, OutsideSettings settings);

    std::string format() const override;
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
    asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string host) override;
    void clear_cache() override;
    std::shared_ptr<Resolver> reset() const override;

    // The times the servers were found (tests).
    std::size_t discoveries() const;

    struct Stub;
    struct Cell;

private:
    asio::awaitable<Result<std::shared_ptr<Stub>>> stub();
    std::string interface_;
    std::shared_ptr<const OutsideSettings> settings_;
    std::shared_ptr<Cell> cell_;
};

// The servers outside the overlay, as the first lookup finds them (logs as it goes).
std::vector<SocketAddr> own_dns_servers_discover(const std::string& interface,
                                                 const OutsideSettings& settings);

}  // namespace qv::dns
