/*
 * Answers the LAN's DHCP datagrams from a table of leases held in memory, and turns the bound
 * leases into text and back. A datagram is decoded, what is due at `now` is purged, and the
 * message type then picks the branch: a DISCOVER records a short unbound offer, a REQUEST a bound
 * lease. The sets and maps beside `leases_` index the same records by address and by expiry, so
 * records are added and dropped through record_lease and remove, which keep those indexes usable.
 * The expiry indexes may hold outdated entries, which are checked against the records when they
 * come due.
 */
#include "router/lan_server.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace qv::router {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// The pieces are views into `line`, so they last only as long as the text behind it.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_space(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !is_space(line[end])) ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// from_chars takes no leading plus, so one is removed first. The whole text must then be used up
// and fit T: "12x" gives none, and so does "1ff" in base 16 for a single byte.
template <class T>
std::optional<T> number(std::string_view s, int base) {
    if (s.starts_with('+')) s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<Mac> mac_from_text(std::string_view s) {
    Mac m{};
    std::size_t n = 0;
    while (n < m.size()) {
        const auto colon = s.find(':');
        auto byte = number<std::uint8_t>(s.substr(0, colon), 16);
        if (!byte) return std::nullopt;
        m[n++] = *byte;
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    // Text that ends before the sixth byte, such as "02:00:5e", is refused rather than padded with
    // zeros.
    if (n < m.size()) return std::nullopt;
    return m;
}

}  // namespace

std::string mac_text(const Mac& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

LanServer::LanServer(IpPrefix address, LeaseMap leases)
    : router_(address.addr()), prefix_(address.len()), leases_(std::move(leases)) {
    const std::uint32_t mask = prefix_mask(prefix_);
    network_ = router_.v4_u32() & mask;
    broadcast_ = router_.v4_u32() | ~mask;
    // The addresses come in ascending order, so the hint at the end spares a search of the set for
    // each insert.
    for (std::uint32_t v = network_ + 1; v < broadcast_; ++v)
        if (v != router_.v4_u32()) unheld_.insert(unheld_.end(), v);
    for (const auto& [mac, l] : leases_) {
        holders_.emplace(l.address.v4_u32(), mac);
        // Even an expired record takes its address out of `unheld_`; a bound one comes back into
        // play through `bound_by_expiry_`.
        unheld_.erase(l.address.v4_u32());
        if (!l.bound) held_by_expiry_.emplace(l.expires, mac);
        if (l.bound) index_bound(l);
    }
}

// Older entries of the same address stay in the index; lowest_free looks at the address's present
// record when they come due.
void LanServer::index_bound(const LanLease& l) { bound_by_expiry_.emplace(l.expires, l.address.v4_u32()); }

void LanServer::refresh(std::uint32_t v) {
    const IpAddr a = IpAddr::v4(v);
    // The is_host test matters for records read from the file: an address outside the subnet must
    // not enter the pool when its record goes.
    if (is_host(a) && !holders_.contains(v) && !barred_.contains(v)) unheld_.insert(v);
    else unheld_.erase(v);
}

std::size_t LanServer::held() const {
    // The time is not looked at, so an offer past its expiry still counts until the next purge
    // removes it.
    return std::size_t(
        std::count_if(leases_.begin(), leases_.end(), [](const auto& e) { return !e.second.bound; }));
}

bool LanServer::is_host(const IpAddr& a) const {
    if (!a.is_v4()) return false;
    const std::uint32_t v = a.v4_u32();
    return (v & prefix_mask(prefix_)) == network_ && v != network_ && v != broadcast_ && a != router_;
}

bool LanServer::free_for(const IpAddr& a, const Mac& mac, std::uint64_t now) const {
    const std::uint32_t v = a.v4_u32();
    // A bar holds against every client and is not compared with `now`: purge must have lifted the
    // ended ones first.
    if (barred_.contains(v)) return false;
    auto [from, to] = holders_.equal_range(v);
    for (auto it = from; it != to; ++it) {
        // The client's own record never stands in its way; another's does only while it expires
        // after `now`, so one that expires exactly at `now` is already free.
        if (it->second == mac) continue;
        // at() throws for a missing record, so each entry of `holders_` must have its record in
        // `leases_`.
        const auto& l = leases_.at(it->second);
        if (l.expires > now) return false;
    }
    return true;
}

std::optional<IpAddr> LanServer::pick_address(const Mac& mac, std::optional<IpAddr> requested,
                                              std::uint64_t now) {
    std::optional<IpAddr> previous;
    if (auto it = leases_.find(mac); it != leases_.end()) previous = it->second.address;
    const bool usable = previous && is_host(*previous) && free_for(*previous, mac, now);
    if (requested && is_host(*requested)) {
        // The address the client had before wins over the one it asks for: a client recorded with
        // .5 that requests .9 is offered .5 while that is usable. Only without it is the request
        // looked at, and a taken request falls through to the lowest free address.
        if (usable) return previous;
        if (free_for(*requested, mac, now)) return requested;
    } else if (usable) {
        return previous;
    }
    return lowest_free(mac, now);
}

std::optional<IpAddr> LanServer::lowest_free_by_scan(const Mac& mac, std::uint64_t now) const {
    for (std::uint32_t v = network_ + 1; v < broadcast_; ++v) {
        const IpAddr a = IpAddr::v4(v);
        if (a == router_) continue;
        if (free_for(a, mac, now)) return a;
    }
    return std::nullopt;
}

std::optional<IpAddr> LanServer::lowest_free(const Mac& mac, std::uint64_t now) {
    // Bound leases due by `now` move to `expired_` first, so that their addresses can be compared
    // with the unheld ones.
    while (!bound_by_expiry_.empty() && bound_by_expiry_.begin()->first <= now) {
        expired_.insert(bound_by_expiry_.begin()->second);
        bound_by_expiry_.erase(bound_by_expiry_.begin());
    }
    std::optional<std::uint32_t> best;
    if (!unheld_.empty()) best = *unheld_.begin();
    // Only expired addresses below the best unheld one can win. With .9 the lowest unheld and .4
    // and .12 expired, .4 is checked and .12 is not reached.
    for (auto it = expired_.begin(); it != expired_.end() && (!best || *it < *best);) {
        const std::uint32_t v = *it;
        const IpAddr a = IpAddr::v4(v);
        if (!holders_.contains(v)) {
            it = expired_.erase(it);  // no record left: in `unheld_` if free
            continue;
        }
        if (free_for(a, mac, now)) {
            best = v;
            break;
        }
        // Held by a record not yet expired (renewed, or another client's): it comes back through
        // `bound_by_expiry_` when that one is due. A barred address stays until its bar ends.
        if (barred_.contains(v)) ++it;
        else it = expired_.erase(it);
    }
    if (!best) return std::nullopt;
    return IpAddr::v4(*best);
}

// The expiry indexes keep their entries for the dropped record; purge and lowest_free recognise
// them later.
void LanServer::remove(const Mac& mac) {
    auto it = leases_.find(mac);
    if (it == leases_.end()) return;
    // Only bound records are written to the leases file, so dropping an offer leaves the version
    // alone.
    if (it->second.bound) ++bound_version_;
    auto [from, to] = holders_.equal_range(it->second.address.v4_u32());
    for (auto h = from; h != to; ++h) {
        // Several clients may share the address, so just this client's pair is erased, not the
        // whole key.
        if (h->second == mac) {
            holders_.erase(h);
            break;
        }
    }
    // The address is copied before the erase makes `it` invalid, and refresh comes last because it
    // looks at what `holders_` still contains.
    const std::uint32_t v = it->second.address.v4_u32();
    leases_.erase(it);
    refresh(v);
}

// Leaves the address with this one holder and the client with this one record. Whether the address
// may be given is for the caller to check, as other holders are dropped even when unexpired.
// Neither reference may point into `leases_`, since both are used after records there are erased.
void LanServer::record_lease(const Mac& mac, const IpAddr& a, std::uint64_t expires, bool bound) {
    // Collected first, because remove() erases from `holders_` and would invalidate the range
    // being walked.
    std::vector<Mac> others;
    auto [from, to] = holders_.equal_range(a.v4_u32());
    for (auto h = from; h != to; ++h)
        if (h->second != mac) others.push_back(h->second);
    for (const auto& o : others) remove(o);
    remove(mac);
    leases_[mac] = LanLease{expires, a, bound};
    holders_.emplace(a.v4_u32(), mac);
    // Needed after the removals above, whose refresh may just have put this address back among the
    // unheld ones.
    unheld_.erase(a.v4_u32());
    if (bound) {
        ++bound_version_;
        index_bound(leases_[mac]);
    } else {
        held_by_expiry_.emplace(expires, mac);
    }
}

void LanServer::purge(std::uint64_t now) {
    while (!held_by_expiry_.empty() && held_by_expiry_.begin()->first <= now) {
        // A copy, as the entry it comes from is erased on the next line.
        const auto [expires, mac] = *held_by_expiry_.begin();
        held_by_expiry_.erase(held_by_expiry_.begin());
        auto it = leases_.find(mac);
        // The record may have changed since the entry was made. An offer made at 100 is due at
        // 160; if repeated at 130 it runs to 190, and the entry for 160 must leave it alone.
        // Expired bound records are not purged, so a returning client can still get its old
        // address.
        if (it != leases_.end() && !it->second.bound && it->second.expires <= now) remove(mac);
    }
    // Gathered first, since erasing from `barred_` inside the loop over it would invalidate the
    // loop's iterator.
    std::vector<std::uint32_t> unbarred;
    for (const auto& [v, until] : barred_)
        if (until <= now) unbarred.push_back(v);
    for (auto v : unbarred) {
        barred_.erase(v);
        refresh(v);
    }
}

void LanServer::shift(std::int64_t seconds) {
    auto moved = [&](std::uint64_t t) -> std::uint64_t {
        if (seconds < 0) {
            // Adding one before the negation keeps the lowest int64 value from overflowing: -5
            // becomes 4, then 5. Results stop at zero here and at the largest value below instead
            // of wrapping.
            const auto back = std::uint64_t(-(seconds + 1)) + 1;
            return t > back ? t - back : 0;
        }
        const auto fwd = std::uint64_t(seconds);
        return t > std::numeric_limits<std::uint64_t>::max() - fwd ? std::numeric_limits<std::uint64_t>::max()
                                                                   : t + fwd;
    };
    for (auto& [mac, l] : leases_) l.expires = moved(l.expires);
    for (auto& [a, t] : barred_) t = moved(t);
    // The keys of a multimap cannot be changed in place, so the index is built anew.
    std::multimap<std::uint64_t, Mac> held;
    for (const auto& [t, mac] : held_by_expiry_) held.emplace(moved(t), mac);
    held_by_expiry_ = std::move(held);
    // Rebuilt from the records, which also drops outdated entries. Leases already expired go back
    // in too and move to `expired_` at the next search.
    bound_by_expiry_.clear();
    expired_.clear();
    for (const auto& [mac, l] : leases_)
        if (l.bound) index_bound(l);
    // The file holds absolute expiry times, so every shift makes its contents outdated.
    ++bound_version_;
}

std::optional<ServerReply> LanServer::dhcp_reply(std::span<const std::uint8_t> bytes, std::uint64_t now) {
    auto decoded = dhcp_decode(bytes);
    if (!decoded) return std::nullopt;
    const DhcpMessage& m = *decoded;
    // Only requests straight from an Ethernet client are answered; a non-zero giaddr means that a
    // relay passed the message on.
    if (m.op != kBootRequest || m.htype != kHtypeEthernet || m.hlen != 6 || m.giaddr != IpAddr())
        return std::nullopt;
    const Mac mac = m.mac();
    // Must come before any address is chosen, because free_for treats whatever is in `barred_` as
    // barred.
    purge(now);
    const auto type = m.type();
    if (!type) return std::nullopt;
    switch (*type) {
    case MessageType::discover: {
        auto address = pick_address(mac, m.address(option::kRequestedAddress), now);
        if (!address) return std::nullopt;
        auto it = leases_.find(mac);
        // A client whose bound lease still runs keeps that record. An offer written over it would
        // cut the lease down to the 60 seconds of a hold and take it out of the file.
        const bool keep = it != leases_.end() && it->second.bound && it->second.address == *address &&
                          it->second.expires > now;
        if (!keep) record_lease(mac, *address, now + kOfferHoldSeconds, false);
        return build_reply(m, MessageType::offer, *address);
    }
    case MessageType::request: return on_request(m, mac, now);
    case MessageType::decline: {
        auto declined = m.address(option::kRequestedAddress);
        if (!declined || !is_host(*declined)) return std::nullopt;
        auto it = leases_.find(mac);
        // Only the client recorded with the address can have it barred.
        if (it == leases_.end() || it->second.address != *declined) return std::nullopt;
        remove(mac);
        barred_[declined->v4_u32()] = now + kDeclineBarSeconds;
        // remove() has just put the address back in `unheld_`; with the bar now set, this second
        // refresh takes it out again.
        refresh(declined->v4_u32());
        return std::nullopt;
    }
    case MessageType::release: {
        auto it = leases_.find(mac);
        // A release that names an address other than the recorded one changes nothing.
        if (it != leases_.end() && it->second.address == m.ciaddr) remove(mac);
        return std::nullopt;
    }
    // The client has its address already: no lease is recorded, and the empty address makes
    // build_reply leave out the lease times.
    case MessageType::inform: return build_reply(m, MessageType::ack, IpAddr());
    default: return std::nullopt;
    }
}

std::optional<ServerReply> LanServer::on_request(const DhcpMessage& m, const Mac& mac, std::uint64_t now) {
    // The client took another server's offer. The address held for it here is freed at once, while
    // a bound record stays.
    if (auto server = m.address(option::kServerId); server && *server != router_) {
        auto it = leases_.find(mac);
        if (it != leases_.end() && !it->second.bound) remove(mac);
        return std::nullopt;
    }
    const auto requested = m.address(option::kRequestedAddress);
    if (!requested && m.ciaddr == IpAddr()) return std::nullopt;
    // A client that takes an offer names the address in the option; one that renews leaves the
    // option out and gives its present address in ciaddr.
    const IpAddr wanted = requested.value_or(m.ciaddr);
    auto it = leases_.find(mac);
    const bool holds = it != leases_.end() && it->second.address == wanted;
    // A client already recorded with the address skips the free_for test, so it can renew whatever
    // other records say.
    if (is_host(wanted) && (holds || free_for(wanted, mac, now))) {
        record_lease(mac, wanted, now + lease_time, true);
        return build_reply(m, MessageType::ack, wanted);
    }
    return nak(m);
}

std::optional<ServerReply> LanServer::build_reply(const DhcpMessage& m, MessageType type,
                                                  const IpAddr& yiaddr) const {
    DhcpMessage r;
    r.op = kBootReply;
    r.xid = m.xid;
    r.flags = m.flags;
    r.ciaddr = m.ciaddr;
    r.yiaddr = yiaddr;
    r.set_mac(m.mac());
    r.put_type(type);
    r.put_address(option::kServerId, router_);
    if (yiaddr != IpAddr()) {
        r.put_u32(option::kLeaseTime, lease_time);
        r.put_u32(option::kRenewalTime, lease_time / 2);
        // Dividing first keeps the product within 32 bits. For 43200 seconds the renewal time is
        // 21600 and the rebinding time 37800.
        r.put_u32(option::kRebindingTime, lease_time / 8 * 7);
    }
    r.put_address(option::kSubnetMask, IpAddr::v4(prefix_mask(prefix_)));
    r.put_addresses(option::kRouter, {router_});
    if (!dns.empty()) r.put_addresses(option::kDns, dns);
    auto bytes = dhcp_encode(r);
    if (!bytes) return std::nullopt;
    ServerReply out{std::move(*bytes), std::nullopt};
    // A client's own address is only reachable on the LAN when it lies in the LAN's subnet;
    // any other is answered by broadcast, as to a client without one.
    if (m.ciaddr != IpAddr() && (m.ciaddr.v4_u32() & prefix_mask(prefix_)) == network_)
        out.unicast = m.ciaddr;
    return out;
}

// Carries no address, mask or times, and leaves `unicast` empty so that it is broadcast: the
// client may be using an address that is not valid here.
std::optional<ServerReply> LanServer::nak(const DhcpMessage& m) const {
    DhcpMessage r;
    r.op = kBootReply;
    r.xid = m.xid;
    r.flags = m.flags;
    r.set_mac(m.mac());
    r.put_type(MessageType::nak);
    r.put_address(option::kServerId, router_);
    auto bytes = dhcp_encode(r);
    if (!bytes) return std::nullopt;
    return ServerReply{std::move(*bytes), std::nullopt};
}

std::string leases_to_text(const LeaseMap& leases) {
    std::string out;
    for (const auto& [mac, l] : leases)
        if (l.bound) out += fmt::format("{} {} {}\n", mac_text(mac), l.address.to_string(), l.expires);
    return out;
}

LeaseMap leases_from_text(std::string_view text) {
    LeaseMap out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still read, and the emptied text then ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const auto w = words(line);
        if (w.size() < 3) continue;
        auto mac = mac_from_text(w[0]);
        auto address = IpAddr::parse(w[1]);
        auto expires = number<std::uint64_t>(w[2], 10);
        if (!mac || !address || !address->is_v4() || !expires) continue;
        // Expired lines are taken as well, which lets a client get its former address back after a
        // restart.
        out[*mac] = LanLease{*expires, *address, true};
    }
    return out;
}

}  // namespace qv::router
