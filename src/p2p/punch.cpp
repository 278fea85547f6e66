// Hole punching for connections on relayed paths; see RelayPaths in detail/relay_path.hpp.
//
// Messages (none is QUIC: their first byte is 0, where QUIC v1 sets the fixed bit, and our
// connections do not offer to take packets with the bit cleared; "QVP" follows, which tells them
// apart from such packets of another's making):
//   0 | "QVP" | type (1) | token (16) | for offers: count (1, at most kMaxCandidates), then per
//   address: family (4 or 6) | address (4 or 16) | port (2, big-endian)
//   offer   1  dialler → peer, through the relay: the dialler's public addresses
//   answer  2  peer → dialler, through the relay: the peer's public addresses
//   probe   3  directly, to each of the other's addresses
//   seen    4  directly, back to where a probe came from
// The token (random per attempt) ties probes to an attempt. A probe proves nothing by itself:
// the connection moves only when QUIC path validation on the new address succeeds.

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>

#include "base/endian.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "p2p/detail/impl.hpp"
#include "p2p/socket_addr.hpp"
#include "relay/client.hpp"

namespace qv::p2p::detail {

namespace {

constexpr std::string_view kLog = "quorvanet::p2p";
constexpr std::uint8_t kOffer = 1, kAnswer = 2, kProbe = 3, kSeen = 4;
constexpr std::size_t kHeader = 1 + 3 + 1 + 16;
constexpr std::size_t kMaxCandidates = 8;
// Of them, the addresses of our own interfaces at most: a host's many (containers, VPNs) must
// not crowd out the public ones.
constexpr std::size_t kMaxLanCandidates = 4;
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
constexpr auto kOfferInterval = std::chrono::milliseconds(500);
// A validation that neither succeeded nor failed by then is tried again.
constexpr auto kMigrationRetry = std::chrono::seconds(2);
// The direct path's keep-alive at most: NATs forget idle UDP mappings after 30 s or more.
constexpr auto kDirectKeepAlive = std::chrono::seconds(15);
// Attempts at once: each costs a few packets per probe interval.
constexpr std::size_t kMaxPunches = 256;
// Probe timeouts in a row on a punched path that mean it is gone: a NAT on the way forgot it.
// Two in a row happen under a few percent of loss; three (seven probe timeouts' time without an
// acknowledgement) do not.
constexpr std::size_t kDeadPathPtos = 3;

Bytes header(std::uint8_t type, const std::array<std::uint8_t, 16>& token) {
    Bytes m(kHeader);
    m[0] = 0;
    m[1] = 'Q';
    m[2] = 'V';
    m[3] = 'P';
    m[4] = type;
    std::memcpy(m.data() + 5, token.data(), token.size());
    return m;
}

void put_addrs(Bytes& m, const std::vector<SocketAddr>& addrs) {
    const std::size_t n = std::min(addrs.size(), kMaxCandidates);
    m.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = addrs[i];
        if (a.address().is_v4()) {
            m.push_back(4);
            auto b = a.address().to_v4().to_bytes();
            m.insert(m.end(), b.begin(), b.end());
        } else {
            m.push_back(6);
            auto b = a.address().to_v6().to_bytes();
            m.insert(m.end(), b.begin(), b.end());
        }
        m.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        m.push_back(static_cast<std::uint8_t>(a.port()));
    }
}

std::optional<std::vector<SocketAddr>> get_addrs(ByteView m) {
    if (m.empty() || m[0] > kMaxCandidates) return std::nullopt;
    std::vector<SocketAddr> out;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < m[0]; ++i) {
        if (pos >= m.size()) return std::nullopt;
        const std::uint8_t fam = m[pos++];
        const std::size_t n = fam == 4 ? 4 : fam == 6 ? 16 : 0;
        if (n == 0 || pos + n + 2 > m.size()) return std::nullopt;
        asio::ip::address ip;
        if (fam == 4) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), m.data() + pos, 4);
            ip = asio::ip::address_v4(b);
        } else {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), m.data() + pos, 16);
            ip = asio::ip::address_v6(b);
        }
        pos += n;
        const auto port = load_be16(&m[pos]);
        pos += 2;
        // Nobody can be reached at these: a peer naming them would have us probe ourselves
        // or the relay's internal routes.
        if (port == 0 || ip.is_unspecified() || ip.is_multicast()) continue;
        if (ip.is_v6() && ip.to_v6().to_bytes()[0] == 0x01) continue;
        out.emplace_back(ip, port);
    }
    if (pos != m.size()) return std::nullopt;
    return out;
}

// An address a peer on the same network could reach us at: not loopback, not link-local (that
// needs the interface, which the peer cannot name), not multicast or unspecified.
bool lan_usable(const asio::ip::address& ip) {
    if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        return !(b[0] == 169 && b[1] == 254);
    }
    const auto v6 = ip.to_v6();
    return !v6.is_link_local() && !v6.is_v4_mapped() && v6.to_bytes()[0] != 0x01;
}

}  // namespace

std::vector<SocketAddr> lan_addrs(const UdpSocket& sock) {
    std::vector<SocketAddr> out;
    const auto local = sock.local();
    if (!local.address().is_unspecified()) {
        if (lan_usable(local.address())) out.push_back(local);
        return out;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    const int family = local.address().is_v4() ? AF_INET : AF_INET6;
    for (ifaddrs* i = list; i && out.size() < kMaxLanCandidates; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_UP)) continue;
        const SocketAddr a(from_sockaddr(i->ifa_addr).address(), local.port());
        if (lan_usable(a.address()) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

namespace {

bool parse_header(ByteView m, std::uint8_t& type, std::array<std::uint8_t, 16>& token) {
    if (m.size() < kHeader || m[0] != 0 || m[1] != 'Q' || m[2] != 'V' || m[3] != 'P') return false;
    type = m[4];
    std::memcpy(token.data(), m.data() + 5, token.size());
    return true;
}

}  // namespace

bool is_punch_message(const std::uint8_t* data, std::size_t len) {
    return len >= kHeader && data[0] == 0 && data[1] == 'Q' && data[2] == 'V' && data[3] == 'P';
}

void RelayPaths::start_punch(const std::shared_ptr<ConnImpl>& conn) {
    if (stopped_ || punches_.size() >= kMaxPunches) return;
    auto route = relay_route_of(conn->remote);
    if (!route || *route >= routes_.size()) return;
    Punch p;
    p.conn = conn;
    p.dialler = true;
    p.peer = routes_[*route].peer;
    p.url = routes_[*route].url;
    p.started = std::chrono::steady_clock::now();
    p.deadline = p.started + ep_.relay_cfg.punch_timeout;
    p.first_probe = p.started + ep_.relay_cfg.punch_delay;
    Token token;
    if (gnutls_rnd(GNUTLS_RND_NONCE, token.data(), token.size()) != 0) return;
    ++punch_stats_.started;
    log::debug(kLog, "punching",
               {log::field("peer", short_id(p.peer)), log::field("candidates", public_addrs().size())});
    auto& slot = punches_[token] = std::move(p);
    send_offer(token, slot, kOffer);
    arm_punch();
}

void RelayPaths::send_offer(const Token& token, Punch& p, std::uint8_t type) {
    Link* l = link(p.url);
    if (!l || !l->client->connected()) return;
    Bytes m = header(type, token);
    // The public addresses, then our own: a peer behind the same NAT reaches us only at these,
    // as home routers seldom forward between two of their own mappings.
    std::vector<SocketAddr> addrs = public_addrs();
    if (auto conn = p.conn.lock(); conn && conn->sock)
        for (auto& a : lan_addrs(*conn->sock))
            if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    put_addrs(m, addrs);
    l->client->send(p.peer, m);
    p.next_offer = std::chrono::steady_clock::now() + kOfferInterval;
}

void RelayPaths::on_relayed_punch(const std::string& url, const NodeId& from, ByteView msg) {
    std::uint8_t type;
    Token token;
    if (!parse_header(msg, type, token)) return;
    auto addrs = get_addrs(msg.subspan(kHeader));
    if (!addrs) return;
    if (type == kOffer) {
        auto it = punches_.find(token);
        if (it == punches_.end()) {
            // The connection the offer is about: the one on the route it came by.
            if (punches_.size() >= kMaxPunches) return;
            auto key = route_ids_.find(std::make_pair(from, url));
            if (key == route_ids_.end()) return;
            const SocketAddr route = relay_route_addr(key->second);
            std::shared_ptr<ConnImpl> conn;
            for (auto& [cid, c] : ep_.by_cid)
                if (c->remote == route && c->server && c->state == ConnImpl::State::up) conn = c;
            if (!conn) return;
            Punch p;
            p.conn = conn;
            p.peer = from;
            p.url = url;
            p.started = std::chrono::steady_clock::now();
            p.deadline = p.started + ep_.relay_cfg.punch_timeout;
            p.first_probe = p.started + ep_.relay_cfg.punch_delay;
            ++punch_stats_.started;
            it = punches_.emplace(token, std::move(p)).first;
        } else if (it->second.dialler || it->second.peer != from) {
            return;
        }
        it->second.theirs = std::move(*addrs);
        it->second.answered = true;
        send_offer(token, it->second, kAnswer);
        arm_punch();
    } else if (type == kAnswer) {
        auto it = punches_.find(token);
        if (it == punches_.end() || !it->second.dialler || it->second.peer != from) return;
        it->second.theirs = std::move(*addrs);
        it->second.answered = true;
    }
}

void RelayPaths::on_direct_punch(UdpSocket* sock, const std::uint8_t* data, std::size_t len,
                                 const SocketAddr& from) {
    std::uint8_t type;
    Token token;
    ByteView msg(data, len);
    if (!parse_header(msg, type, token) || msg.size() != kHeader) return;
    auto it = punches_.find(token);
    if (it == punches_.end()) return;
    Punch& p = it->second;
    auto conn = p.conn.lock();
    if (!conn || conn->sock != sock) return;
    if (type == kProbe) {
        Bytes m = header(kSeen, token);
        sockaddr_storage ss;
        socklen_t sl = to_sockaddr(from, ss);
        sock->send(reinterpret_cast<const sockaddr*>(&ss), sl, m.data(), m.size(), 0);
    } else if (type != kSeen) {
        return;
    }
    if (p.dialler) migrate(p, from);
}

void RelayPaths::migrate(Punch& p, const SocketAddr& to) {
    auto conn = p.conn.lock();
    if (!conn || !conn->conn || conn->state != ConnImpl::State::up) return;
    if (!relay_route_of(conn->remote)) return;  // moved already
    if (p.migrating) return;
    sockaddr_storage ss;
    socklen_t sl = to_sockaddr(to, ss);
    ngtcp2_path np{conn->local_for(reinterpret_cast<const sockaddr*>(&ss)),
                   {reinterpret_cast<sockaddr*>(&ss), sl},
                   nullptr};
    int rv = ngtcp2_conn_initiate_migration(conn->conn, &np, conn->now());
    if (rv != 0) {
        log::debug(kLog, "cannot start a move to a direct path", {log::field("error", ngtcp2_strerror(rv))});
        return;
    }
    p.migrating = true;
    p.migrating_since = std::chrono::steady_clock::now();
    conn->schedule_write();
}

void RelayPaths::finish_moved(Punch& p, ConnImpl& conn) {
    if (p.dialler && !p.migrating) {
        // Moved by the library, not by us: the relay path failed its validation.
        log::debug(kLog, "punching ended: the path moved", {log::field("peer", short_id(p.peer))});
        return;
    }
    ++punch_stats_.succeeded;
    log::debug(kLog, "moved to a direct path",
               {log::field("peer", short_id(p.peer)), log::field("path", socket_addr_text(conn.remote))});
    // NATs forget idle mappings: keep this one in use. The dialler's PINGs and their
    // acknowledgements cross both NATs; the listener's would only add to them.
    const auto ka = conn.settings.keep_alive;
    if (p.dialler && conn.conn && (ka.count() == 0 || ka > kDirectKeepAlive))
        ngtcp2_conn_set_keep_alive_timeout(
            conn.conn, static_cast<ngtcp2_duration>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(kDirectKeepAlive).count()));
    if (p.dialler) punched_.push_back(Punched{p.conn, p.peer, p.url});
}

void RelayPaths::path_moved(ConnImpl& conn) {
    if (relay_route_of(conn.remote)) return;
    for (auto it = punches_.begin(); it != punches_.end(); ++it) {
        if (it->second.conn.lock().get() != &conn) continue;
        finish_moved(it->second, conn);
        punches_.erase(it);
        return;
    }
}

void RelayPaths::arm_punch() {
    if (punch_armed_ || stopped_ || (punches_.empty() && punched_.empty())) return;
    punch_armed_ = true;
    punch_timer_.expires_after(kProbeInterval);
    punch_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec) return;  // cancelled: `this` may be gone
        punch_armed_ = false;
        if (stopped_) return;
        punch_tick();
        watch_punched();
        arm_punch();
    });
}

void RelayPaths::punch_tick() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = punches_.begin(); it != punches_.end();) {
        const Token& token = it->first;
        Punch& p = it->second;
        auto conn = p.conn.lock();
        if (!conn || conn->state != ConnImpl::State::up) {
            it = punches_.erase(it);
            continue;
        }
        if (!relay_route_of(conn->remote)) {
            finish_moved(p, *conn);
            it = punches_.erase(it);
            continue;
        }
        if (now >= p.deadline) {
            ++punch_stats_.gave_up;
            const auto took = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - p.started).count());
            punch_stats_.longest_ms = std::max(punch_stats_.longest_ms, took);
            log::debug(kLog, "no direct path: staying on the relay", {log::field("peer", short_id(p.peer))});
            it = punches_.erase(it);
            continue;
        }
        if (p.migrating && now - p.migrating_since >= kMigrationRetry) p.migrating = false;
        if (p.dialler && !p.answered && now >= p.next_offer) send_offer(token, p, kOffer);
        if (now < p.first_probe) {
            ++it;
            continue;
        }
        Bytes m = header(kProbe, token);
        for (auto& to : p.theirs) {
            sockaddr_storage ss;
            socklen_t sl = to_sockaddr(to, ss);
            conn->sock->send(reinterpret_cast<const sockaddr*>(&ss), sl, m.data(), m.size(), 0);
        }
        ++it;
    }
}

// A punched path whose packets go unanswered (probe timeouts in a row) is dropped at once for
// the relay path, which is known to work, and punching starts again: the NATs make new mappings.
void RelayPaths::watch_punched() {
    for (auto it = punched_.begin(); it != punched_.end();) {
        auto conn = it->conn.lock();
        if (!conn || !conn->conn || conn->state != ConnImpl::State::up || relay_route_of(conn->remote)) {
            it = punched_.erase(it);
            continue;
        }
        ngtcp2_conn_stat st;
        ngtcp2_conn_get_conn_stat(conn->conn, &st);
        if (st.pto_count < kDeadPathPtos) {
            ++it;
            continue;
        }
        auto route = route_to(it->peer, it->url);
        it = punched_.erase(it);
        if (!route) continue;
        sockaddr_storage ss;
        socklen_t sl = to_sockaddr(*route, ss);
        ngtcp2_path np{conn->local_for(reinterpret_cast<const sockaddr*>(&ss)),
                       {reinterpret_cast<sockaddr*>(&ss), sl},
                       nullptr};
        int rv = ngtcp2_conn_initiate_immediate_migration(conn->conn, &np, conn->now());
        if (rv != 0) {
            log::debug(kLog, "cannot move back to the relay", {log::field("error", ngtcp2_strerror(rv))});
            continue;
        }
        log::debug(kLog, "direct path lost: back to the relay",
                   {log::field("peer", short_id(conn->remote_id))});
        conn->sync_path();
        conn->schedule_write();
        start_punch(conn);
    }
}

}  // namespace qv::p2p::detail
