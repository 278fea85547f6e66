// The relay side of the endpoint; see detail/relay_path.hpp.

#include "p2p/detail/relay_path.hpp"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>

#include "base/endian.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "p2p/detail/impl.hpp"
#include "p2p/socket_addr.hpp"
#include "relay/client.hpp"

namespace qv::p2p::detail {

namespace {

constexpr std::string_view kLog = "quorvanet::p2p";
// The same port goes on each route address: relay_route_of() reads the route number from the
// address bytes alone, so the port tells nothing apart.
constexpr std::uint16_t kRoutePort = 1;
// Routes are made by the peers who send to us through a relay: bound the table.
constexpr std::size_t kMaxRoutes = 65536;
// Relays of peers, besides the configured ones.
constexpr std::size_t kMaxLinks = 32;
// Packets kept for a relay that has not accepted our key yet (the handshake's first flight).
constexpr std::size_t kWaitingBytes = 64 * 1024;
// Requests leave at 0, 250, ... 1750 ms, so a target that stays silent is given up at the tick at
// 2000 ms, which makes the report. The next round begins 30 seconds after that.
constexpr auto kDiscoverySpacing = std::chrono::milliseconds(250);
constexpr int kDiscoveryTries = 8;
constexpr auto kRediscovery = std::chrono::seconds(30);

}  // namespace

// Dresses a route number up as an IPv6 address, so that code which knows only socket addresses can
// carry it. The first byte marks it and the last four hold the number in big-endian order: route 5
// becomes 100::5.
SocketAddr relay_route_addr(std::uint32_t route) {
    asio::ip::address_v6::bytes_type b{};
    b[0] = 0x01;
    store_be32(&b[12], route);
    return {asio::ip::address_v6(b), kRoutePort};
}

// The reverse of relay_route_addr(). A result says only that the address has the form of a route:
// the number may lie past the table or name a freed slot, so users of routes_ check both.
std::optional<std::uint32_t> relay_route_of(const sockaddr* sa) {
    if (!is_relay_sockaddr(sa)) return std::nullopt;
    const auto* b =
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return load_be32(&b[12]);
}

std::optional<std::uint32_t> relay_route_of(const SocketAddr& a) {
    sockaddr_storage ss;
    to_sockaddr(a, ss);
    return relay_route_of(reinterpret_cast<const sockaddr*>(&ss));
}

RelayPaths::RelayPaths(EndpointImpl& ep, std::vector<std::string> urls)
    : ep_(ep), urls_(std::move(urls)), discovery_timer_(ep.ex), punch_timer_(ep.ex) {}

// Resolver callbacks hold their own copy of the alive_ pointer and may run after this object is
// gone. The flag must fall first, as it is all they may read by then.
RelayPaths::~RelayPaths() {
    *alive_ = false;
    stop();
}

void RelayPaths::start() {
    if (!enabled()) return;
    // The hook holds a bare this, so stop() has to take it off the sockets again.
    for (auto& s : ep_.sockets)
        s->divert = [this](const sockaddr* to, const std::uint8_t* d, std::size_t n, std::size_t seg) {
            send(to, d, n, seg);
        };
    resolve_relays();
    race();
}

// Each relay's discovery addresses, for the network check. Resolved once: the check compares
// what relays saw, it does not follow a relay that moves (the home relay's own discovery goes
// where its connection reached).
void RelayPaths::resolve_relays() {
    for (const auto& url : urls_) {
        auto target = relay::parse_relay_url(url);
        if (!target) continue;
        // Only names go to the configured resolver. A relay given as a literal address takes the
        // Asio branch below, which turns it into an endpoint as well.
        if (ep_.relay_cfg.resolver && !IpAddr::parse(target->host)) {
            // The daemon's own resolver, as the relay client asks it.
            asio::co_spawn(
                ep_.ex,
                [this, alive = alive_, url, host = target->host,
                 resolver = ep_.relay_cfg.resolver]() -> asio::awaitable<void> {
                    auto held = resolver->get();
                    auto ips = co_await resolver_lookup_ip(*held, host);
                    // The order matters: stopped_ is a member, and may be read only once *alive
                    // has shown that the object still exists.
                    if (!*alive || stopped_ || !ips) co_return;
                    std::vector<SocketAddr> addrs;
                    // Keeps the first address of each family: two IPv4 addresses and one IPv6
                    // address leave the first IPv4 and the IPv6.
                    for (const auto& ip : *ips)
                        if (std::none_of(addrs.begin(), addrs.end(), [&](const SocketAddr& b) {
                                return b.address().is_v4() == ip.is_v4();
                            }))
                            addrs.push_back(
                                to_udp_endpoint(qv::SocketAddr{ip, ep_.relay_cfg.discovery_port, 0}));
                    discovery_addrs_[url] = std::move(addrs);
                    if (home_) discover();
                },
                asio::detached);
            continue;
        }
        auto resolver = std::make_shared<asio::ip::udp::resolver>(ep_.ex);
        resolver->async_resolve(
            target->host, std::to_string(ep_.relay_cfg.discovery_port),
            [this, alive = alive_, resolver, url](const asio::error_code& ec,
                                                  const asio::ip::udp::resolver::results_type& results) {
                if (!*alive || stopped_ || ec) return;
                std::vector<SocketAddr> addrs;
                for (const auto& r : results) {
                    SocketAddr a = r.endpoint();
                    if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
                        a = SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()),
                                       a.port());
                    const bool v4 = a.address().is_v4();
                    if (std::none_of(addrs.begin(), addrs.end(),
                                     [&](const SocketAddr& b) { return b.address().is_v4() == v4; }))
                        addrs.push_back(a);
                }
                discovery_addrs_[url] = std::move(addrs);
                // A round begun without these addresses begins again with them.
                if (home_) discover();
            });
    }
}

// Safe to repeat: the destructor calls it again after an explicit stop. stopped_ is set before the
// clients are stopped, so a state callback arriving meanwhile returns at once and leaves links_
// alone while the loop walks it. Waiters on changed_ are woken last, when the state is final.
void RelayPaths::stop() {
    if (stopped_) return;
    stopped_ = true;
    discovery_timer_.cancel();
    punch_timer_.cancel();
    punches_.clear();
    for (auto& s : ep_.sockets) s->divert = nullptr;
    for (auto& [url, l] : links_) l->client->stop();
    links_.clear();
    home_.reset();
    changed_.notify_all();
}

bool RelayPaths::configured(const std::string& url) const {
    return std::find(urls_.begin(), urls_.end(), url) != urls_.end();
}

// Gives the link to a relay, dialling it if there is none yet, so a returned link need not be
// connected. Null means stopped, the table full (two configured relays allow 34 links) or a client
// that would not start. The pointer lasts only as long as the entry in links_, and on_state()
// erases entries, so use it at once and don't keep it.
RelayPaths::Link* RelayPaths::link(const std::string& url) {
    if (auto it = links_.find(url); it != links_.end()) return it->second.get();
    if (stopped_ || links_.size() >= urls_.size() + kMaxLinks) return nullptr;
    relay::ClientOptions o;
    o.url = url;
    o.tls = ep_.relay_cfg.roots;
    o.discovery_port = ep_.relay_cfg.discovery_port;
    o.resolver = ep_.relay_cfg.resolver;
    o.proxy = ep_.relay_cfg.proxy;
    auto l = std::make_unique<Link>();
    l->url = url;
    l->client = std::make_unique<relay::Client>(ep_.ex, ep_.cfg.secret_key, std::move(o));
    // The callbacks carry the URL and not the Link, because the entry may have been erased by the
    // time they run; on_state() looks it up again.
    l->client->on_state = [this, url](bool up, const std::string& why) {
        if (!up)
            log::debug(kLog, "relay connection lost",
                       {log::field("relay", escape_controls(url)),
                        log::field("error", escape_controls(why))});
        on_state(url, up);
    };
    l->client->on_packet = [this, url](const NodeId& from, Bytes packet) {
        on_packet(url, from, std::move(packet));
    };
    // The link enters the table only after a successful start, so a failure leaves nothing behind
    // and a later call tries afresh.
    if (auto st = l->client->start(); !st) {
        log::warn(kLog, "relay not usable", {log::field("error", escape_controls(st.error().joined()))});
        return nullptr;
    }
    l->started = std::chrono::steady_clock::now();
    auto* raw = l.get();
    links_.emplace(url, std::move(l));
    return raw;
}

// Every configured relay is dialled; the first that accepts our key becomes home.
void RelayPaths::race() {
    // Links that exist are left as they are, so running this again after home is lost dials only
    // the configured relays that have no link.
    for (auto& u : urls_) (void)link(u);
}

// Follows a relay's connection. Coming up, it flushes what waited and may become home; a home that
// goes down is forgotten and the race is run again. A home once chosen stays while it is up, even
// if another configured relay connects later.
void RelayPaths::on_state(const std::string& url, bool up) {
    if (stopped_) return;
    auto it = links_.find(url);
    if (it == links_.end()) return;
    Link& l = *it->second;
    if (up) {
        // Sent in the order they were queued. The entry is popped after the send because to and
        // pkt refer into it.
        while (!l.waiting.empty()) {
            auto& [to, pkt] = l.waiting.front();
            l.client->send(to, pkt);
            l.waiting.pop_front();
        }
        l.waiting_bytes = 0;
        if (!home_ && configured(url)) {
            home_ = url;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - l.started);
            log::debug(kLog, "home relay chosen",
                       {log::field("relay", escape_controls(url)), log::field("connect_ms", took.count())});
            // The others are not needed unless a peer's packets go through them.
            std::vector<std::string> idle;
            // Names are gathered first and erased afterwards, as erasing inside the loop would
            // upset its iterator. The relay at hand is passed over, so l stays valid for the lines
            // below.
            for (auto& [u, other] : links_) {
                if (u == url || !configured(u)) continue;
                bool used =
                    std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.url == u; });
                if (!used) idle.push_back(u);
            }
            for (auto& u : idle) links_.erase(u);
            discover();
        }
        // Kept apart from the links, so that make_report() can still list a relay whose link was
        // dropped as idle.
        if (configured(url))
            if (auto rtt = l.client->session_rtt()) session_rtts_[url] = *rtt;
    } else if (home_ && *home_ == url) {
        home_.reset();
        race();
    }
    changed_.notify_all();
}

// Gives the address that stands for a peer behind a relay, and sees that the relay has a link. The
// same pair gets the same address for as long as its route is kept. Empty when relays are off or
// stopped, or when connections use every slot of a full table.
std::optional<SocketAddr> RelayPaths::route_to(const NodeId& peer, const std::string& url) {
    if (!enabled() || stopped_) return std::nullopt;
    auto key = std::make_pair(peer, url);
    if (auto it = route_ids_.find(key); it != route_ids_.end()) {
        (void)link(url);
        return relay_route_addr(it->second);
    }
    if (routes_.size() >= kMaxRoutes) {
        // Free the routes no connection uses.
        std::vector<bool> used(routes_.size(), false);
        for (auto& [k, c] : ep_.by_cid)
            if (auto r = relay_route_of(c->remote); r && *r < used.size()) used[*r] = true;
        for (auto it = route_ids_.begin(); it != route_ids_.end();) {
            if (!used[it->second]) {
                routes_[it->second] = Route{};
                it = route_ids_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::uint32_t id;
    // Blank slots are filled before the table grows: with routes 0 to 2 and 1 freed, the next
    // route is 1. An empty URL is what marks a slot blank.
    auto free_slot =
        std::find_if(routes_.begin(), routes_.end(), [](const Route& r) { return r.url.empty(); });
    if (free_slot != routes_.end()) {
        id = static_cast<std::uint32_t>(free_slot - routes_.begin());
        *free_slot = Route{peer, url};
    } else if (routes_.size() < kMaxRoutes) {
        id = static_cast<std::uint32_t>(routes_.size());
        routes_.push_back(Route{peer, url});
    } else {
        return std::nullopt;
    }
    route_ids_[key] = id;
    (void)link(url);
    return relay_route_addr(id);
}

// Empty for an ordinary address, for a number past the table and for a freed slot.
std::optional<std::string> RelayPaths::url_of(const SocketAddr& a) const {
    auto r = relay_route_of(a);
    if (!r || *r >= routes_.size() || routes_[*r].url.empty()) return std::nullopt;
    return routes_[*r].url;
}

std::optional<NodeId> RelayPaths::peer_of(const SocketAddr& a) const {
    auto r = relay_route_of(a);
    if (!r || *r >= routes_.size() || routes_[*r].url.empty()) return std::nullopt;
    return routes_[*r].peer;
}

// Carries what a socket was asked to send to a route address. The buffer may hold several packets
// of segment bytes, the last one shorter: 3000 bytes at 1200 go out as 1200, 1200 and 600. A
// segment of 0 means one packet.
void RelayPaths::send(const sockaddr* to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    auto r = relay_route_of(to);
    if (!r || *r >= routes_.size() || routes_[*r].url.empty()) return;
    const Route& route = routes_[*r];
    Link* l = link(route.url);
    if (!l) return;
    const std::size_t seg = segment == 0 ? len : segment;
    for (std::size_t off = 0; off < len; off += seg) {
        ByteView pkt(data + off, std::min(seg, len - off));
        ++packets_out_;
        if (l->client->connected()) {
            l->client->send(route.peer, pkt);
        } else if (l->waiting_bytes + pkt.size() <= kWaitingBytes) {
            // The relay is not up yet, so a copy waits for on_state(). What would pass the limit
            // is dropped, though already counted in packets_out_: 54 packets of 1200 bytes (64800)
            // fit, the 55th does not.
            l->waiting.emplace_back(route.peer, Bytes(pkt.begin(), pkt.end()));
            l->waiting_bytes += pkt.size();
        }
    }
}

// Takes a packet that came through a relay. Punch messages are split off first, since they are not
// for the QUIC library. The rest are given the sender's route address as their source, so replies
// to it come back through send() and the same relay.
void RelayPaths::on_packet(const std::string& url, const NodeId& from, Bytes packet) {
    if (stopped_ || ep_.closed || packet.empty()) return;
    if (is_punch_message(packet.data(), packet.size())) {
        on_relayed_punch(url, from, packet);
        return;
    }
    auto addr = route_to(from, url);
    if (!addr) return;
    ++packets_in_;
    sockaddr_storage ss;
    socklen_t sl = to_sockaddr(*addr, ss);
    // The connection's own socket, so that the library sees one local address per path.
    UdpSocket* sock = nullptr;
    // The destination connection ID tells whose packet it is. An unknown ID, as in a new
    // connection's first packet, leaves sock null and the relay socket is used.
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLen) == 0) {
        auto it = ep_.by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        if (it != ep_.by_cid.end()) sock = it->second->sock;
    }
    if (!sock) sock = ep_.relay_socket();
    if (!sock) return;
    // on_datagram() fills this list, and after_read() runs once it has returned. The shared
    // pointers keep the connections alive until then.
    std::vector<std::shared_ptr<ConnImpl>> touched;
    ep_.on_datagram(sock, packet.data(), packet.size(), reinterpret_cast<const sockaddr*>(&ss), sl, touched);
    for (auto& c : touched) c->after_read();
}

// Address discovery from each socket of the relay's family: the mapping a NAT made for that
// socket, which is what a peer must send to. And the same from every socket to each configured
// relay's addresses of its family: a socket seen at different addresses by different
// destinations is behind a NAT that maps each destination apart.
void RelayPaths::discover() {
    if (!home_) return;
    auto it = links_.find(*home_);
    if (it == links_.end()) return;
    auto target = it->second->client->discovery_target();
    if (!target) return;
    const auto home_target = to_udp_endpoint(*target);
    // Each round starts from nothing: answers to the last round's nonces no longer match, and
    // public_addrs() is empty until the home relay answers again.
    discoveries_.clear();
    auto add = [&](const SocketAddr& to, const std::string& url, bool home) {
        for (auto& s : ep_.sockets) {
            if (s->local().address().is_v4() != to.address().is_v4()) continue;
            Discovery d;
            d.sock = s.get();
            d.target = to;
            d.url = url;
            d.home = home;
            discoveries_.push_back(std::move(d));
        }
    };
    add(home_target, *home_, true);
    for (const auto& url : urls_) {
        auto addrs = discovery_addrs_.find(url);
        if (addrs == discovery_addrs_.end()) continue;
        // The home target is in the list already, with home set. Home's address of the other
        // family is still added, but as an ordinary target.
        for (const auto& to : addrs->second)
            if (to != home_target) add(to, url, false);
    }
    discovery_tick();
}

// One step of a round: asks again wherever no answer has come and tries remain. When nothing is
// left to ask, it makes the report and sets the timer for the next round instead.
void RelayPaths::discovery_tick() {
    if (stopped_) return;
    bool pending = false;
    for (auto& d : discoveries_) {
        if (d.found || d.sent.size() >= static_cast<std::size_t>(kDiscoveryTries)) continue;
        pending = true;
        relay::Nonce nonce;
        crypto::random_bytes(nonce);
        // Earlier nonces are kept, so a late answer to any try of this round still counts.
        d.sent.emplace_back(nonce, std::chrono::steady_clock::now());
        auto req = relay::discovery_request(nonce);
        sockaddr_storage ss;
        socklen_t sl = to_sockaddr(d.target, ss);
        d.sock->send(reinterpret_cast<const sockaddr*>(&ss), sl, req.data(), req.size(), 0);
    }
    if (!pending) make_report();
    // Setting the expiry cancels a wait already pending, and its handler then returns on the
    // error. A round restarted by discover() therefore replaces the old one's ticks and does not
    // run beside them.
    discovery_timer_.expires_after(pending ? std::chrono::steady_clock::duration(kDiscoverySpacing)
                                           : std::chrono::steady_clock::duration(kRediscovery));
    discovery_timer_.async_wait([this, pending](const asio::error_code& ec) {
        if (ec || stopped_) return;
        if (pending) discovery_tick();
        else discover();
    });
}

// True when the datagram answers one of our requests: the right size, on the socket that asked,
// from the address asked, with a nonce sent there. Otherwise it is left to the caller.
bool RelayPaths::take_discovery(UdpSocket* sock, const std::uint8_t* data, std::size_t len,
                                const SocketAddr& from) {
    if (len != relay::kDiscoveryResponseSize) return false;
    for (auto& d : discoveries_) {
        if (d.sock != sock || d.target != from) continue;
        for (const auto& [nonce, sent] : d.sent) {
            auto a = relay::parse_discovery_response(ByteView(data, len), nonce);
            if (!a) continue;
            auto found = to_udp_endpoint(*a);
            // Timed from the very request that was answered, so the wait before a retry is not
            // counted. The first answer sets it, and later ones leave it.
            if (!d.rtt) d.rtt = std::chrono::steady_clock::now() - sent;
            if (d.found != found) {
                d.found = found;
                if (d.home) {
                    log::debug(kLog, "public address discovered",
                               {log::field("address", socket_addr_text(found))});
                    changed_.notify_all();
                }
            }
            return true;
        }
    }
    return false;
}

// Only the home relay's answers count here. Sockets seen at the same address give one entry.
std::vector<SocketAddr> RelayPaths::public_addrs() const {
    std::vector<SocketAddr> out;
    for (auto& d : discoveries_)
        if (d.home && d.found && std::find(out.begin(), out.end(), *d.found) == out.end())
            out.push_back(*d.found);
    return out;
}

// The round's answers: a family works when some relay answered over it; its mapping varies
// when one socket was seen at two addresses, and is known not to when every socket that two
// destinations answered was seen at one.
void RelayPaths::make_report() {
    NetReport r;
    r.preferred_relay = home_;
    for (const auto& url : urls_)
        if (auto it = session_rtts_.find(url); it != session_rtts_.end())
            r.session.push_back({url, std::chrono::duration_cast<std::chrono::nanoseconds>(it->second)});
    for (bool v4 : {true, false}) {
        std::map<UdpSocket*, std::vector<SocketAddr>> seen;  // per socket: each destination's answer
        for (const auto& d : discoveries_) {
            if (d.target.address().is_v4() != v4 || !d.found) continue;
            seen[d.sock].push_back(*d.found);
            auto& latencies = v4 ? r.discovery_v4 : r.discovery_v6;
            // rtt can be read unchecked because take_discovery() sets it before found.
            latencies.push_back({d.url, std::chrono::duration_cast<std::chrono::nanoseconds>(*d.rtt)});
            auto& global = v4 ? r.global_v4 : r.global_v6;
            // The first answer stands until one from the home relay replaces it.
            if (!global || d.home) global = *d.found;
        }
        // Stays empty when no socket had two answers, which means unknown. Answers A and A make it
        // false, A and B true, and once true no other socket turns it back.
        std::optional<bool> varies;
        for (const auto& [sock, found] : seen) {
            if (found.size() < 2) continue;
            const bool apart = std::any_of(found.begin(), found.end(),
                                           [&](const SocketAddr& a) { return a != found.front(); });
            varies = varies.value_or(false) || apart;
        }
        (v4 ? r.udp_v4 : r.udp_v6) = !seen.empty();
        (v4 ? r.mapping_varies_v4 : r.mapping_varies_v6) = varies;
    }
    report_ = std::move(r);
}

}  // namespace qv::p2p::detail
