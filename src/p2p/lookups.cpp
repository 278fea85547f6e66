// The endpoint's address lookups; see detail/lookups.hpp.

#include "p2p/detail/lookups.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "p2p/detail/impl.hpp"
#include "p2p/mdns_message.hpp"
#include "p2p/socket_addr.hpp"
#include "relay/lookup_client.hpp"

namespace qv::p2p::detail {

namespace {

constexpr std::string_view kLog = "quorvanet::p2p";
// A record found is used this long before it is asked for again: a node's addresses change, and
// a record published before its home relay was known would otherwise hold for its whole lifetime.
constexpr auto kCacheFor = std::chrono::seconds(30);
// A node no service knew is not asked for again sooner than this: dials come in bursts.
constexpr auto kMissFor = std::chrono::seconds(2);
// Bounds the record cache and the misses alike. When either map is full its first entry goes,
// which is the smallest node id and not the oldest entry.
constexpr std::size_t kMaxCached = 4096;
// Before the first record, how long the publisher waits for the home relay it should name.
constexpr auto kFirstRelayWait = std::chrono::seconds(5);
// While nothing signals a change, how often the addresses are compared with those published
// (an interface's address can change without a word from the relays).
constexpr auto kRecheck = std::chrono::seconds(30);
constexpr auto kMinBackoff = std::chrono::seconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(60);
// On the local network: how often the record is announced unasked, how long an answer waits,
// how long an announced record is used, and how often a question of ours is answered.
constexpr auto kMdnsAnnounce = std::chrono::seconds(60);
constexpr auto kMdnsWait = std::chrono::milliseconds(1500);
constexpr auto kMdnsKeep = std::chrono::minutes(2);
constexpr auto kMdnsAnswerGap = std::chrono::milliseconds(500);
const auto kMdnsGroup = asio::ip::make_address_v4("224.0.0.251");

struct Content {
    std::vector<SocketAddr> direct;
    std::optional<std::string> relay;
    friend bool operator==(const Content&, const Content&) = default;
};

}  // namespace

// Held by shared_ptr, because the detached loops and a running resolve() keep their own references
// and may finish after the Lookups object is gone. They learn of its end from `stopped`, which has
// to be read again after a co_await.
struct Lookups::State {
    bool stopped = false;
    std::uint64_t published = 0;
    // Filled by start() before the loops run and left alone afterwards: publish_loop sizes its
    // per-service notes by it, and both it and resolve() hold references into it across co_await.
    std::vector<std::pair<std::string, relay::RelayTarget>> services;
    // The relays' way out, the lookups' too: the daemon's own resolver and proxy when it has them.
    relay::TcpVia via;
    struct Cached {
        NodeAddr addr;
        Steady::time_point until;
    };
    // An expired entry stays until it is overwritten or evicted, so a reader has to compare
    // `until` with the clock.
    std::map<NodeId, Cached> cache;
    struct Miss {
        std::string why;
        Steady::time_point until;
    };
    std::map<NodeId, Miss> misses;
    async::Signal wake;
    // Multicast DNS: the socket, this node's latest signed record, and a wake-up for answers.
    std::unique_ptr<asio::ip::udp::socket> mdns;
    std::uint16_t mdns_port = kMdnsPort;
    Bytes own_record;
    Steady::time_point last_answer{};
    // Notified for any node's record, and by stop(), so a waiter must look in the cache to see
    // whether its own has come.
    async::Signal learned;
};

Lookups::Lookups(EndpointImpl& ep, LookupConfig config)
    : ep_(ep), config_(std::move(config)), state_(std::make_shared<State>()) {}

Lookups::~Lookups() { stop(); }

namespace {

// The public addresses from the relays go first and the sockets' LAN addresses after them, without
// duplicates. The order matters at the cut to kMaxRecordAddrs, which takes from the end: LAN
// addresses are lost before public ones.
Content current_content(EndpointImpl& ep) {
    Content c;
    if (ep.relays) {
        c.direct = ep.relays->public_addrs();
        c.relay = ep.relays->home();
    }
    for (auto& s : ep.sockets)
        for (auto& a : lan_addrs(*s))
            if (std::find(c.direct.begin(), c.direct.end(), a) == c.direct.end()) c.direct.push_back(a);
    if (c.direct.size() > relay::kMaxRecordAddrs) c.direct.resize(relay::kMaxRecordAddrs);
    return c;
}

std::string addrs_text(const std::vector<SocketAddr>& addrs) {
    std::string out;
    for (auto& a : addrs) {
        if (!out.empty()) out += ", ";
        out += socket_addr_text(a);
    }
    return out;
}

// The IPv4 addresses of the interfaces that are up and take multicast: a LAN's, not loopback nor a
// point-to-point link (the overlay's own TUN device is one).
std::vector<asio::ip::address_v4> multicast_ifaces() {
    std::vector<asio::ip::address_v4> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i && out.size() < 16; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        out.push_back(from_sockaddr(i->ifa_addr).address().to_v4());
    }
    ::freeifaddrs(list);
    return out;
}

// Sends `message` to the group out of every interface.
void mdns_send(Lookups::State& st, ByteView message) {
    if (!st.mdns) return;
    const asio::ip::udp::endpoint group(kMdnsGroup, st.mdns_port);
    // The interfaces are listed anew for each message, so sending follows addresses that change,
    // while the group membership stays as mdns_open made it. An error on one interface is dropped
    // and the next is still tried.
    for (const auto& a : multicast_ifaces()) {
        asio::error_code ec;
        st.mdns->set_option(asio::ip::multicast::outbound_interface(a), ec);
        if (!ec) st.mdns->send_to(asio::buffer(message.data(), message.size()), group, 0, ec);
    }
}

// The group is joined on the LAN interfaces that are up now, when the endpoint binds.
Result<std::unique_ptr<asio::ip::udp::socket>> mdns_open(asio::any_io_executor ex, std::uint16_t port) {
    auto s = std::make_unique<asio::ip::udp::socket>(ex);
    asio::error_code ec;
    s->open(asio::ip::udp::v4(), ec);
    // Lets the port be shared with another multicast DNS responder on the host that allows it too;
    // the bind would otherwise fail.
    if (!ec) s->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return fail_os(ec.value(), fmt::format("binding the multicast DNS port {}", port));
    s->set_option(asio::ip::multicast::enable_loopback(false), ec);
    s->set_option(asio::ip::multicast::hops(255), ec);
    for (const auto& a : multicast_ifaces())
        s->set_option(asio::ip::multicast::join_group(kMdnsGroup, a), ec);
    return s;
}

// Answers the questions for this node and takes the records that verify under their names.
asio::awaitable<void> mdns_loop(std::shared_ptr<Lookups::State> st, NodeId own) {
    using Steady = Lookups::Steady;
    std::array<std::uint8_t, 9000> buf;
    while (!st->stopped && st->mdns) {
        asio::ip::udp::endpoint from;
        auto [ec, n] =
            co_await st->mdns->async_receive_from(asio::buffer(buf), from,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (st->stopped) co_return;
        if (ec) {
            // stop() closes the socket, which ends the pending receive with operation_aborted;
            // after other errors the loop goes on receiving.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            continue;
        }
        auto m = mdns_read(ByteView(buf.data(), n));
        if (!m) continue;
        for (const auto& q : m->questions) {
            // Answers go to the whole group, so one serves everybody who asked at about the same
            // time: of questions at 0, 200 and 600 ms, the first and the last are answered.
            if (q != own || st->own_record.empty() || Steady::now() - st->last_answer < kMdnsAnswerGap)
                continue;
            st->last_answer = Steady::now();
            mdns_send(*st, mdns_announcement(own, st->own_record));
        }
        for (const auto& a : m->answers) {
            if (a.id == own) continue;
            auto rec = relay::address_record_accept(a.record, a.id, system_clock()->wall_ms());
            if (!rec) {
                log::debug(kLog, "refused a record from the local network",
                           {log::field("from", socket_addr_text(from)),
                            log::field("error", rec.error().joined())});
                continue;
            }
            NodeAddr addr{a.id, {}, rec->relay_url};
            for (const auto& d : rec->direct) addr.direct.push_back(to_udp_endpoint(d));
            if (st->cache.size() >= kMaxCached && !st->cache.contains(a.id))
                st->cache.erase(st->cache.begin());
            st->cache[a.id] = Lookups::State::Cached{addr, Steady::now() + kMdnsKeep};
            // resolve() answers from `misses` first, so a miss left here would keep refusing a
            // node whose address is now known.
            st->misses.erase(a.id);
            log::debug(kLog, "address record found on the local network",
                       {log::field("node", short_id(a.id)), log::field("from", socket_addr_text(from)),
                        log::field("direct", addrs_text(addr.direct))});
            st->learned.notify_all();
        }
    }
}

// Signs and spreads this node's record whenever its content changes or `due` comes. The arguments
// are taken by value because the coroutine runs detached; the pointer to the endpoint also keeps
// it alive for as long as the loop runs. With no relays there is no home relay to wait for, and
// `wake` stands in as the signal.
asio::awaitable<void> publish_loop(std::shared_ptr<EndpointImpl> ep, std::shared_ptr<Lookups::State> st,
                                   LookupConfig cfg) {
    using Steady = Lookups::Steady;
    async::Signal& changed = ep->relays ? ep->relays->changed() : st->wake;
    // The first record names the home relay when there is one to name.
    const auto first_by = Steady::now() + kFirstRelayWait;
    while (!st->stopped && !ep->closed && ep->relays && !ep->relays->home() && Steady::now() < first_by)
        co_await changed.wait_until(first_by);
    std::optional<Content> last;
    auto due = Steady::now();
    Steady::duration backoff = kMinBackoff;
    // Per service, in the order of `services`: the first success is logged at info and later ones
    // at debug, and an error is logged again only when its text changes or a success came between.
    std::vector<bool> told_ok(st->services.size(), false);
    std::vector<std::string> told_error(st->services.size());
    while (!st->stopped && !ep->closed) {
        const auto now = Steady::now();
        Content c = current_content(*ep);
        if (c != last || now >= due) {
            relay::AddressRecord rec;
            rec.id = ep->id;
            for (auto& a : c.direct) rec.direct.push_back(to_socket_addr(a));
            rec.relay_url = c.relay;
            rec.signed_at_ms = system_clock()->wall_ms();
            auto wire = relay::address_record_sign(rec, ep->cfg.secret_key);
            bool all = wire.has_value();
            if (wire) {
                // Set before the services are tried, so the local network gets the record even
                // when none of them can be reached.
                st->own_record = *wire;
                mdns_send(*st, mdns_announcement(ep->id, *wire));
            }
            if (!wire)
                log::warn(kLog, "cannot make this node's address record",
                          {log::field("error", wire.error().joined())});
            for (std::size_t i = 0; wire && i < st->services.size() && !st->stopped; ++i) {
                const auto& [url, target] = st->services[i];
                auto sent = co_await relay::lookup_publish(target, *wire, cfg.roots, cfg.timeout, st->via);
                if (st->stopped) co_return;
                if (!sent) {
                    all = false;
                    const std::string why = sent.error().joined();
                    if (why != told_error[i])
                        log::info(kLog, "address record not published",
                                  {log::field("lookup", escape_controls(url)), log::field("error", why)});
                    told_error[i] = why;
                    continue;
                }
                ++st->published;
                told_error[i].clear();
                const std::initializer_list<log::Field> fields{log::field("lookup", escape_controls(url)),
                                                               log::field("relay",
                                                                          c.relay ? escape_controls(*c.relay)
                                                                                  : std::string("none")),
                                                               log::field("direct", addrs_text(c.direct))};
                if (!told_ok[i]) log::info(kLog, "address record published", fields);
                else log::debug(kLog, "address record published", fields);
                told_ok[i] = true;
            }
            // `c` was read before the awaits above, so a change during publishing still differs
            // from it and is caught on the next pass. It is stored after a failure too; the retry
            // then comes from `due`.
            last = c;
            if (all) {
                // One schedule serves both ways of publishing: with multicast DNS on, the services
                // get a fresh record every kMdnsAnnounce as well, if `republish` is longer.
                due = Steady::now() + (st->mdns ? std::min<Steady::duration>(cfg.republish, kMdnsAnnounce)
                                                : Steady::duration(cfg.republish));
                backoff = kMinBackoff;
            } else {
                // One failing service is enough to get here, and the retry goes to all of them.
                // Repeated failures wait 5, 10, 20, 40 and then 60 s; a change of content does not
                // wait.
                due = Steady::now() + backoff;
                backoff = std::min<Steady::duration>(backoff * 2, kMaxBackoff);
            }
        }
        // With `due` 45 s away the loop wakes at 30 s to compare the addresses and at 45 s to
        // publish. Waking early does no harm, as nothing is sent unless the content differs or
        // `due` has come.
        co_await changed.wait_until(std::min(due, Steady::now() + kRecheck));
    }
}

}  // namespace

// The order counts: the services and the proxy are settled before anything is spawned, so a bad
// URL fails with no loop running, and the multicast socket is open before publish_loop starts,
// which chooses its schedule by it and announces through it.
Status Lookups::start() {
    for (auto& u : config_.urls) {
        auto t = relay::parse_relay_url(u);
        if (!t) return fail("lookup service URL {}: {}", escape_controls(u), t.error().joined());
        state_->services.emplace_back(u, std::move(*t));
    }
    state_->via.resolver = ep_.relay_cfg.resolver;
    if (ep_.relay_cfg.proxy) {
        auto proxy = relay::parse_proxy_url(*ep_.relay_cfg.proxy);
        if (!proxy) return std::unexpected(std::move(proxy).error().context("the lookups' proxy"));
        state_->via.proxy = std::move(*proxy);
    }
    if (config_.mdns) {
        state_->mdns_port = config_.mdns_port;
        QV_TRY(state_->mdns, mdns_open(ep_.ex, config_.mdns_port));
        asio::co_spawn(ep_.ex, mdns_loop(state_, ep_.id), asio::detached);
    }
    if (enabled())
        asio::co_spawn(ep_.ex, publish_loop(ep_.shared_from_this(), state_, config_), asio::detached);
    return {};
}

std::uint64_t Lookups::published() const { return state_->published; }

// The flag goes up before the signals, so that whatever wakes sees it. The socket is closed but
// not freed, since mdns_loop may still be suspended on it. This can run twice, as the destructor
// calls it too.
void Lookups::stop() {
    state_->stopped = true;
    state_->wake.notify_all();
    state_->learned.notify_all();
    if (state_->mdns) {
        asio::error_code ignored;
        state_->mdns->close(ignored);
    }
}

std::optional<NodeAddr> Lookups::cached(const NodeId& id) const {
    auto it = state_->cache.find(id);
    if (it == state_->cache.end() || Steady::now() >= it->second.until) return std::nullopt;
    return it->second.addr;
}

// Asks the services in their configured order, then the local network, and takes the first record
// found. A cached record does not spare the services a question here: that shortcut is cached().
// The state and configuration are copied to locals, as `this` may be gone after a co_await.
asio::awaitable<Result<NodeAddr>> Lookups::resolve(NodeId id, Steady::time_point deadline) {
    auto st = state_;
    const auto cfg = config_;
    const auto now = Steady::now();
    if (auto m = st->misses.find(id); m != st->misses.end()) {
        if (now < m->second.until) co_return fail("{}", m->second.why);
        st->misses.erase(m);
    }
    std::vector<std::string> failures;
    bool unknown_everywhere = true;
    for (const auto& [url, target] : st->services) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0 || st->stopped) break;
        auto got = co_await relay::lookup_fetch(target, id, cfg.roots, std::min(cfg.timeout, left), st->via);
        if (!got) {
            unknown_everywhere = false;
            failures.push_back(
                fmt::format("the lookup at {} failed: {}", escape_controls(url), got.error().joined()));
            continue;
        }
        if (!*got) continue;
        const auto& rec = **got;
        NodeAddr a{id, {}, rec.relay_url};
        for (const auto& d : rec.direct) a.direct.push_back(to_udp_endpoint(d));
        if (st->cache.size() >= kMaxCached) st->cache.erase(st->cache.begin());
        st->cache[id] = State::Cached{a, Steady::now() + kCacheFor};
        log::debug(kLog, "address record found",
                   {log::field("node", short_id(id)), log::field("lookup", escape_controls(url)),
                    log::field("relay",
                               rec.relay_url ? escape_controls(*rec.relay_url) : std::string("none")),
                    log::field("direct", addrs_text(a.direct))});
        co_return a;
    }
    if (st->mdns && !st->stopped) {
        // Asked on the local network; an answer lands in the cache.
        mdns_send(*st, mdns_query(id));
        const auto until = std::min(deadline, Steady::now() + kMdnsWait);
        // The cache is read before each wait, because the record may be there already and
        // `learned` also fires for other nodes.
        while (!st->stopped && Steady::now() < until) {
            if (auto it = st->cache.find(id); it != st->cache.end() && Steady::now() < it->second.until)
                co_return it->second.addr;
            co_await st->learned.wait_until(until);
        }
        // A record that arrives just as the time runs out ends the loop before it is looked at,
        // hence this last look.
        if (auto it = st->cache.find(id); it != st->cache.end() && Steady::now() < it->second.until)
            co_return it->second.addr;
        failures.push_back(fmt::format("nobody on the local network answered for node {}", short_id(id)));
    }
    // The services that had no record first, then what failed.
    if (!st->services.empty() && unknown_everywhere)
        failures.insert(failures.begin(), fmt::format("no lookup service knows node {}", short_id(id)));
    std::string why = fmt::format("{}", fmt::join(failures, "; "));
    if (why.empty()) why = "the lookup ran out of time";
    if (st->misses.size() >= kMaxCached) st->misses.erase(st->misses.begin());
    // A failure that gets this far is kept whatever its cause, a service's error as well as an
    // unknown node: one at 10 s is repeated word for word until 12 s, unless an announcement from
    // the node clears it.
    st->misses[id] = State::Miss{why, Steady::now() + kMissFor};
    co_return fail("{}", why);
}

}  // namespace qv::p2p::detail
