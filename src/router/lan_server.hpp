#pragma once
// The LAN's DHCP server as a value: its leases, barred addresses and the reply to one datagram.
// Times are whole seconds on the wall clock's scale, handed in by the caller, so that tests move
// time by hand; the server task keeps them right across a step of the wall clock (shift()).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "router/dhcp_message.hpp"

namespace qv::router {

inline constexpr std::uint32_t kLanLeaseSeconds = 43200;
inline constexpr std::uint32_t kOfferHoldSeconds = 60;
inline constexpr std::uint32_t kDeclineBarSeconds = 600;
// The largest leases file read at start: far beyond what a /16 of bound records needs.
inline constexpr std::size_t kLeasesFileLimit = 8u << 20;

struct LanLease {
    std::uint64_t expires = 0;
    IpAddr address;
    bool bound = false;
    friend bool operator==(const LanLease&, const LanLease&) = default;
};

using LeaseMap = std::map<Mac, LanLease>;

struct ServerReply {
    std::vector<std::uint8_t> bytes;
    // Sent to this address of the client's own rather than broadcast.
    std::optional<IpAddr> unicast;
};

class LanServer {
public:
    // `address` is the router's own host address with the LAN's prefix length (16 to 30).
    LanServer(IpPrefix address, LeaseMap leases);

    std::vector<IpAddr> dns;
    std::uint32_t lease_time = kLanLeaseSeconds;

    const LeaseMap& leases() const { return leases_; }
    const std::map<std::uint32_t, std::uint64_t>& barred() const { return barred_; }
    // How many offers are held now (not yet bound).
    std::size_t held() const;
    // Advances whenever the bound records change: what the leases file holds. The server task
    // renders and writes the file only then, not after every datagram.
    std::uint64_t bound_version() const { return bound_version_; }

    // The reply to one received datagram at `now`, or none.
    std::optional<ServerReply> dhcp_reply(std::span<const std::uint8_t> bytes, std::uint64_t now);

    // Moves every expiry and bar by `seconds`: the wall clock was stepped by that much, and what
    // was due in an hour is still due in an hour.
    void shift(std::int64_t seconds);

    bool is_host(const IpAddr& a) const;
    bool free_for(const IpAddr& a, const Mac& mac, std::uint64_t now) const;
    // After the purge of `now` (dhcp_reply makes it first).
    std::optional<IpAddr> pick_address(const Mac& mac, std::optional<IpAddr> requested, std::uint64_t now);
    // The lowest host address free for `mac`, by scanning the pool as the index must agree with.
    std::optional<IpAddr> lowest_free_by_scan(const Mac& mac, std::uint64_t now) const;
    void record_lease(const Mac& mac, const IpAddr& a, std::uint64_t expires, bool bound);

private:
    std::optional<ServerReply> on_request(const DhcpMessage& m, const Mac& mac, std::uint64_t now);
    std::optional<ServerReply> build_reply(const DhcpMessage& m, MessageType type,
                                           const IpAddr& yiaddr) const;
    std::optional<ServerReply> nak(const DhcpMessage& m) const;
    void remove(const Mac& mac);
    void purge(std::uint64_t now);
    std::optional<IpAddr> lowest_free(const Mac& mac, std::uint64_t now);
    // Keeps `unheld_` right for one address after its holders or bar changed.
    void refresh(std::uint32_t v);
    void index_bound(const LanLease& l);

    IpAddr router_;
    std::uint8_t prefix_;
    std::uint32_t network_, broadcast_;
    LeaseMap leases_;
    // Which clients' records hold each address (several only while records read from the file
    // still share one): the lookups of the pool without a scan of the records.
    std::multimap<std::uint32_t, Mac> holders_;
    std::map<std::uint32_t, std::uint64_t> barred_;
    // The held offers by expiry, so that a purge looks only at those due (entries whose record
    // has changed since are skipped).
    std::multimap<std::uint64_t, Mac> held_by_expiry_;
    // The pool's index, so that a DISCOVER does not scan the subnet: the host addresses without
    // any record or bar, and the addresses of bound records by expiry, moved to `expired_` once
    // due (an expired record reserves nothing). Entries of `expired_` are checked when used.
    std::set<std::uint32_t> unheld_;
    std::multimap<std::uint64_t, std::uint32_t> bound_by_expiry_;
    std::set<std::uint32_t> expired_;
    std::uint64_t bound_version_ = 0;
};

// "02:00:5e:10:00:01 10.74.1.2 1767225600\n" per bound record, in the map's order.
std::string leases_to_text(const LeaseMap& leases);
// Lines that do not read are skipped; the last line of a hardware address wins.
LeaseMap leases_from_text(std::string_view text);

std::string mac_text(const Mac& m);

}  // namespace qv::router
