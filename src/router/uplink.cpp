/*
 * Keeps one interface configured by DHCP and steps the system clock from SNTP. uplink_start checks
 * and raises the links, binds the client socket and spawns two tasks. The client task discovers,
 * requests and renews a lease, applies it through netlink and resolv.conf, and publishes it on the
 * LeaseChannel. The clock task waits on that channel, so it asks no time server until a lease
 * exists. Both channels get a closed mark when the objects of the task that writes them are
 * destroyed, and the handle's destructor stops both tasks.
 */
#include "router/uplink.hpp"

#include <cerrno>
#include <ctime>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "netlink/message.hpp"
#include "netlink/routes.hpp"
#include "netlink/socket.hpp"
#include "router/system.hpp"

namespace qv::router {

namespace {

constexpr std::string_view kTarget = "quorvanet_router::client";
constexpr std::string_view kClockTarget = "quorvanet_router::clock";
// The wait after a NAK or after a message that could not be encoded, so that the selecting loop
// does not start over at full speed.
constexpr auto kPause = std::chrono::seconds(4);
using udp = asio::ip::udp;
// Errors come back as the first tuple element instead of being thrown, so a failed send or an
// ended wait is handled where it happens and does not unwind the coroutine.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// For the log: servers a and b give "[a, b]", an empty list gives "[]".
std::string dns_text(const std::vector<IpAddr>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].to_string();
    return out + "]";
}

// The wait's error code is dropped, so a cancelled timer returns early just like one that ran out.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tuple_awaitable);
}

// The options go on before bind, because SO_REUSEADDR counts at that moment. SO_BROADCAST is
// needed to send to the all-ones address. SO_BINDTODEVICE makes broadcasts leave by this
// interface, and keeps out datagrams from others, while no address or route exists yet. On an
// early return the socket closes itself.
Result<udp::socket> bound_udp_socket(asio::any_io_executor ex, const std::string& interface,
                                     std::uint16_t port) {
    udp::socket s(ex);
    asio::error_code ec;
    s.open(udp::v4(), ec);
    if (ec) return fail_os(ec.value(), "opening a UDP socket");
    const int one = 1;
    const int fd = s.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.data(), socklen_t(interface.size())) != 0)
        return fail_os(errno, fmt::format("binding a UDP socket to {}", interface));
    s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return fail_os(ec.value(), fmt::format("binding UDP port {} on {}", port, interface));
    return s;
}

// What ties replies to requests. A DISCOVER and the REQUEST that follows it share one Transaction;
// each renewal round takes a new one.
struct Transaction {
    std::uint32_t xid = 0;
    Mac mac{};
};

// Takes a random number from the kernel. If that fails, the wall clock's part below one second is
// used: 5,000,000,123 ns gives 123, and a time before 1970 gives 1.
Transaction new_xid(const Mac& mac, const WallClock& clock) {
    Transaction t{0, mac};
    if (::getrandom(&t.xid, sizeof t.xid, 0) != sizeof t.xid) {
        const auto now = clock.now();
        t.xid = now < 0 ? 1 : std::uint32_t(now % 1'000'000'000);
    }
    return t;
}

// Builds both kinds of message the client sends. A zero `ciaddr` means there is no address yet, so
// the server is asked to broadcast its answer; a renewal passes the leased address and leaves the
// flag clear, as it can be reached by unicast.
Result<std::vector<std::uint8_t>> client_message(const Transaction& t, MessageType type, const IpAddr& ciaddr,
                                                 const std::vector<DhcpOption>& extra) {
    DhcpMessage m;
    m.op = kBootRequest;
    m.xid = t.xid;
    m.set_mac(t.mac);
    m.ciaddr = ciaddr;
    m.flags = ciaddr == IpAddr() ? kBroadcastFlag : 0;
    m.put_type(type);
    m.put(option::kParameterList, {1, 3, 6, 42, 51, 58, 59});
    for (const auto& o : extra) m.options.push_back(o);
    return dhcp_encode(m);
}

enum class ReplyKind { offer, ack, nak };
// `lease` is set for each offer and ack that classify returns and empty for a nak, so callers may
// dereference it once they have ruled out the nak.
struct Classified {
    ReplyKind kind;
    std::optional<Lease> lease;
};

// Returns nothing for a datagram to be ignored, and exchange then reads on. Broadcast replies to
// other clients on the link arrive here too, hence the checks of transaction number and hardware
// address. An offer or ack whose options give no lease is ignored as well.
std::optional<Classified> classify(const Transaction& t, std::span<const std::uint8_t> bytes) {
    auto m = dhcp_decode(bytes);
    if (!m || m->op != kBootReply || m->xid != t.xid || m->hlen != 6 || m->mac() != t.mac)
        return std::nullopt;
    const auto type = m->type();
    if (!type) return std::nullopt;
    if (*type == MessageType::nak) return Classified{ReplyKind::nak, std::nullopt};
    if (*type != MessageType::offer && *type != MessageType::ack) return std::nullopt;
    auto lease = dhcp_lease_from_options(*m);
    if (!lease) return std::nullopt;
    return Classified{*type == MessageType::offer ? ReplyKind::offer : ReplyKind::ack, std::move(lease)};
}

// The rp_filter values relaxed while the uplink has no address; put back when the guard goes,
// also when the client task is stopped before an ACK.
class RpFilterGuard {
public:
    RpFilterGuard(const HostPaths& paths, std::string interface)
        : paths_(paths), interface_(std::move(interface)) {}
    ~RpFilterGuard() { restore(); }
    RpFilterGuard(const RpFilterGuard&) = delete;
    RpFilterGuard& operator=(const RpFilterGuard&) = delete;

    // Called before each search for a lease. A value is saved only after "0" was written over it,
    // so restore puts back just what was changed here. If "all" cannot be read, its text is empty:
    // the warning is logged but nothing is written.
    void relax() {
        auto all = read_small(file("all"));
        const std::string all_text = all ? *all : std::string();
        if (all_text != "0") {
            log::warn(kTarget,
                      "net.ipv4.conf.all.rp_filter may drop DHCP answers until the uplink has an address",
                      {log::field("interface", interface_), log::field("rp_filter", all_text)});
            // The kernel takes the larger of "all" and the uplink's own value: relaxing only the
            // uplink's would still drop every answer to an address-less uplink.
            if (all && !saved_all_) {
                if (auto w = write_small(file("all"), "0"); w) saved_all_ = all_text;
                else
                    log::warn(kTarget, "cannot relax rp_filter for DHCP",
                              {log::field("interface", interface_), log::field("err", w.error())});
            }
        }
        // A value already saved is the one from before the change. Reading the file again would
        // find our own "0" and lose it.
        if (saved_) return;
        auto own = read_small(file(interface_));
        // Already "0": there is nothing to relax and nothing to put back later.
        if (!own || *own == "0") return;
        if (auto w = write_small(file(interface_), "0"); !w) {
            log::warn(kTarget, "cannot relax rp_filter for DHCP",
                      {log::field("interface", interface_), log::field("err", w.error())});
            return;
        }
        saved_ = *own;
    }
    // Runs once a lease is applied and again from the destructor. Emptied slots make the second
    // call do nothing, and let the next relax read and save fresh values.
    void restore() {
        for (auto* slot : {&saved_, &saved_all_}) {
            if (!*slot) continue;
            const std::string which = slot == &saved_ ? interface_ : "all";
            if (auto w = write_small(file(which), **slot); !w)
                log::warn(kTarget, "cannot restore rp_filter",
                          {log::field("interface", interface_), log::field("err", w.error())});
            slot->reset();
        }
    }

private:
    // `which` is "all" or the interface's name, giving for example conf/all/rp_filter below
    // proc_ipv4.
    std::filesystem::path file(const std::string& which) const {
        return paths_.proc_ipv4 / "conf" / which / "rp_filter";
    }
    HostPaths paths_;
    std::string interface_;
    std::optional<std::string> saved_, saved_all_;
};

// All the client task works with. The coroutine holds it through a shared_ptr, so the netlink
// transport and the socket live as long as the task does. It cannot be copied, because its
// destructor marks the lease channel closed.
struct Client {
    std::string interface;
    std::uint32_t index = 0;
    Mac mac{};
    std::unique_ptr<netlink::Transport> nl;
    std::shared_ptr<LeaseChannel> leases;
    udp::socket socket;
    UplinkOptions options;
    // The lease last handed to apply_lease, empty before the first and after a loss. It is set
    // even if the kernel refused a part, so take_off later tries to remove all of it.
    std::optional<Lease> applied;

    Client(std::string name, std::uint32_t idx, Mac hw, std::unique_ptr<netlink::Transport> t,
           std::shared_ptr<LeaseChannel> ch, udp::socket s, UplinkOptions o)
        : interface(std::move(name)),
          index(idx),
          mac(hw),
          nl(std::move(t)),
          leases(std::move(ch)),
          socket(std::move(s)),
          options(std::move(o)) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Sets only the closed mark and keeps the last lease in the state. Without the mark, a clock
    // task waiting for a first lease would wait on after the client is gone.
    ~Client() {
        auto now = leases->get().value;
        now.closed = true;
        leases->set(std::move(now));
    }

    Status nl_request(netlink::Message m) { return netlink::request(*nl, m); }

    // The destination length stays 0 and no destination is given, which makes this the IPv4
    // default route. Adding and deleting use the same fields, so a delete names our gateway,
    // interface and DHCP protocol mark and does not match a default route set up by other means.
    netlink::Message route_msg(std::uint16_t type, std::uint16_t flags, const IpAddr& router) const {
        rtmsg r{};
        r.rtm_family = AF_INET;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_DHCP;
        r.rtm_scope = RT_SCOPE_UNIVERSE;
        r.rtm_type = RTN_UNICAST;
        auto m = netlink::Message::with(type, flags, r);
        const auto gw = router.v4_bytes();
        m.put(RTA_GATEWAY, gw.data(), gw.size());
        m.put_u32(RTA_OIF, index);
        return m;
    }
    // On a broadcast link the local address and the interface address are the same, so both
    // attributes carry the leased one. The broadcast address is sent when adding and left out when
    // deleting.
    netlink::Message address_msg(std::uint16_t type, std::uint16_t flags, const Lease& l,
                                 bool with_broadcast) const {
        ifaddrmsg a{};
        a.ifa_family = AF_INET;
        a.ifa_prefixlen = l.prefix;
        a.ifa_scope = RT_SCOPE_UNIVERSE;
        a.ifa_index = index;
        auto m = netlink::Message::with(type, flags, a);
        const auto b = l.address.v4_bytes();
        m.put(IFA_LOCAL, b.data(), b.size());
        m.put(IFA_ADDRESS, b.data(), b.size());
        if (with_broadcast) {
            const auto bc = broadcast_of(l.address, l.prefix).v4_bytes();
            m.put(IFA_BROADCAST, bc.data(), bc.size());
        }
        return m;
    }

    // For deletions: success, or an error saying that the route or address was not there. Either
    // way the wanted state is reached, for instance after someone removed the address by hand.
    static bool gone(const Status& s) {
        return s || s.error().os_error() == ENOENT || s.error().os_error() == ESRCH ||
               s.error().os_error() == EADDRNOTAVAIL;
    }
    // For additions: success, or EEXIST from the exclusive create. An address left from an earlier
    // run therefore counts as configured.
    static bool there(const Status& s) { return s || s.error().os_error() == EEXIST; }

    // The route goes first and the address second, the reverse of put_on. A real failure on the
    // route returns at once and leaves the address in place.
    Status take_off(const Lease& old) {
        if (old.router) {
            auto r = nl_request(route_msg(RTM_DELROUTE, netlink::kChange, *old.router));
            if (!gone(r)) return r;
        }
        auto a = nl_request(address_msg(RTM_DELADDR, netlink::kChange, old, false));
        if (!gone(a)) return a;
        return {};
    }

    // The route the lease asks for, when the kernel already had one: whether it is that one.
    void warn_if_other_default(const Lease& l) {
        // Needs `l.router` to be set, as it is dereferenced below; put_on calls this only in that
        // case. If the routes cannot be read or there is no IPv4 default, nothing is logged.
        auto defaults = netlink::main_default_routes(*nl);
        if (!defaults || !defaults->v4) return;
        if (defaults->v4->gateway != *l.router || defaults->v4->output != index)
            log::warn(kTarget, "another default route is in place: the lease's router is not used",
                      {log::field("interface", interface), log::field("router", l.router->to_string()),
                       log::field("in_place", defaults->v4->gateway.to_string())});
    }

    // The address must be on before the route, because the kernel accepts a gateway only if it can
    // reach it, here through the subnet that comes with the address. If the address fails, the
    // route is not tried.
    void put_on(const Lease& l) {
        auto a = nl_request(address_msg(RTM_NEWADDR, netlink::kCreateExclusive, l, true));
        Status result = there(a) ? Status{} : a;
        if (result && l.router) {
            auto r = nl_request(route_msg(RTM_NEWROUTE, netlink::kCreateExclusive, *l.router));
            // EEXIST says only that some default route is in place, and the lease's router may not
            // be the one in use. It still counts as configured below.
            if (!r && r.error().os_error() == EEXIST) warn_if_other_default(l);
            result = there(r) ? Status{} : r;
        }
        if (!result) {
            log::warn(kTarget, "configuring the uplink failed",
                      {log::field("interface", interface), log::field("err", result.error())});
            return;
        }
        log::info(kTarget, "uplink configured by DHCP",
                  {log::field("interface", interface), log::field("address", l.address.to_string()),
                   log::field("prefix", unsigned(l.prefix)),
                   log::field("router", l.router ? l.router->to_string() : std::string("none")),
                   log::field("dns", dns_text(l.dns)), log::field("lease_s", l.lease_s())});
    }

    void write_resolv_conf(const Lease& l) {
        std::string text;
        for (const auto& d : l.dns) text += fmt::format("nameserver {}\n", d.to_string());
        const auto& path = options.paths.resolv_conf;
        auto temporary = path;
        // Swaps the extension, so resolv.conf becomes resolv.quorvanet-router in the same
        // directory. A rename works only within one file system, which a sibling file ensures.
        temporary.replace_extension("quorvanet-router");
        Status s = make_dirs(path.parent_path().empty() ? "." : path.parent_path(), 0755);
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (s) s = write_file_atomic(path, bytes, 0644, temporary);
        // A file mounted over the name (a container's resolv.conf) takes no rename: written in place.
        if (!s && s.error().os_error() == EBUSY) s = write_file_in_place(path, bytes);
        if (!s)
            log::warn(kTarget, fmt::format("writing {} failed", path.string()),
                      {log::field("err", s.error())});
    }

    // Moves the uplink from `applied` to `next`; an empty `next` just takes the old lease off. If
    // same_on_uplink holds, address and route are left alone, so a renewal does not interrupt
    // traffic. A failed removal is logged and the new lease is put on all the same.
    void apply_lease(const std::optional<Lease>& next) {
        bool put = true;
        if (applied) {
            if (next && next->same_on_uplink(*applied)) {
                log::info(kTarget, "lease extended",
                          {log::field("interface", interface),
                           log::field("address", next->address.to_string()),
                           log::field("lease_s", next->lease_s())});
                put = false;
            } else if (auto r = take_off(*applied); !r) {
                log::warn(kTarget, "removing the old lease failed",
                          {log::field("interface", interface), log::field("err", r.error())});
            }
        }
        if (next) {
            if (put) put_on(*next);
            // Written only when the servers differ from those applied before. An empty list, or
            // losing the lease, leaves the file as it was.
            if (!next->dns.empty() && (!applied || applied->dns != next->dns)) write_resolv_conf(*next);
        }
        applied = next;
        // Changes a copy of the current state, so that its other fields keep their values, and
        // wakes the channel's readers with the new lease or with none.
        auto state = leases->get().value;
        state.lease = next;
        leases->set(std::move(state));
    }

    // Sends `bytes` to `to` and waits until `deadline` for the first reply that is meant for us.
    asio::awaitable<std::optional<Classified>> exchange(std::span<const std::uint8_t> bytes, udp::endpoint to,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const Transaction& t) {
        using namespace asio::experimental::awaitable_operators;
        // One timer with a fixed end serves the whole exchange. Losing the race to a datagram ends
        // that wait but does not move the expiry, so a stream of unrelated packets cannot stretch
        // the deadline.
        asio::steady_timer timer(socket.get_executor(), deadline);
        auto [sent_ec, sent] =
            co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to, tuple_awaitable);
        if (sent_ec) {
            log::warn(kTarget, "sending to DHCP failed",
                      {log::field("interface", interface),
                       log::field("to", fmt::format("{}:{}", to.address().to_string(), to.port())),
                       log::field("err", Error::from_os(sent_ec.value()))});
            // The rest of the time is waited out even though sending failed. Callers retry
            // straight after a return, so an early one would make them spin while the link is
            // down.
            co_await timer.async_wait(tuple_awaitable);
            co_return std::nullopt;
        }
        std::vector<std::uint8_t> buf(kDatagramLimit);
        for (;;) {
            udp::endpoint from;
            auto r = co_await (socket.async_receive_from(asio::buffer(buf), from, tuple_awaitable) ||
                               timer.async_wait(tuple_awaitable));
            // Index 1 is the timer's side of the race: the deadline passed without a usable reply.
            if (r.index() == 1) co_return std::nullopt;
            auto [ec, n] = std::get<0>(r);
            if (ec) {
                log::warn(kTarget, "receiving from DHCP failed",
                          {log::field("interface", interface),
                           log::field("err", Error::from_os(ec.value()))});
                co_await timer.async_wait(tuple_awaitable);
                co_return std::nullopt;
            }
            if (auto c = classify(t, std::span(buf.data(), n))) co_return c;
        }
    }

    asio::awaitable<void> run() {
        const udp::endpoint broadcast(asio::ip::address_v4::broadcast(), 67);
        int polls = 0;
        // Waits at most carrier_polls times carrier_poll. After that the client goes on
        // regardless, since its own retries cover a link that comes up late.
        while (polls < options.carrier_polls && !sysfs_has_carrier(options.paths.sysfs_net, interface)) {
            co_await sleep_for(options.carrier_poll);
            ++polls;
        }
        if (polls >= options.carrier_polls)
            log::warn(kTarget, "no carrier yet: asking for a lease anyway",
                      {log::field("interface", interface)});
        RpFilterGuard rp(options.paths, interface);
        // Has no exit of its own: each turn finds a lease, keeps it until it is lost, clears it
        // and begins again.
        for (;;) {
            rp.relax();
            // Selecting and requesting, until a lease is bound.
            Lease lease;
            auto acquired = std::chrono::steady_clock::now();
            for (bool bound = false; !bound;) {
                auto t = new_xid(mac, options.clock);
                auto discover = client_message(t, MessageType::discover, IpAddr(), {});
                if (!discover) {
                    co_await sleep_for(kPause);
                    continue;
                }
                std::optional<Lease> offer;
                // Five tries with limits of 4, 8, 16, 32 and 64 s, so about two minutes of silence
                // pass before the warning. The same message and transaction number are used for
                // all five, so a late offer to an earlier try is still accepted.
                for (unsigned i = 0; i < 5 && !offer; ++i) {
                    auto r = co_await exchange(*discover, broadcast,
                                               std::chrono::steady_clock::now() + dhcp_attempt_limit(i), t);
                    if (r && r->kind == ReplyKind::offer) offer = r->lease;
                }
                if (!offer) {
                    log::warn(kTarget, "no DHCP server answered: asking again",
                              {log::field("interface", interface)});
                    continue;
                }
                // The requested address and the server identifier tell all servers on the link
                // whose offer was taken. They go in as options because ciaddr must stay zero until
                // the address is ours.
                DhcpOption want{option::kRequestedAddress, {}};
                DhcpOption server{option::kServerId, {}};
                const auto a = offer->address.v4_bytes(), s = offer->server.v4_bytes();
                want.value.assign(a.begin(), a.end());
                server.value.assign(s.begin(), s.end());
                auto request = client_message(t, MessageType::request, IpAddr(), {want, server});
                if (!request) {
                    co_await sleep_for(kPause);
                    continue;
                }
                // Four tries with limits of 4, 8, 16 and 32 s, 60 s in all; then the outer loop
                // returns to DISCOVER. A further offer is not an answer to the request, but it
                // uses up one of the tries.
                for (unsigned i = 0; i < 4 && !bound; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    auto r = co_await exchange(*request, broadcast, start + dhcp_attempt_limit(i), t);
                    if (!r || r->kind == ReplyKind::offer) continue;
                    if (r->kind == ReplyKind::nak) {
                        log::warn(kTarget, "the offer was withdrawn",
                                  {log::field("interface", interface),
                                   log::field("server", offer->server.to_string())});
                        co_await sleep_for(kPause);
                        break;
                    }
                    // Lease times count from when the try that got the ACK began, not from the
                    // ACK's arrival. A reply that took 3 s thus shortens our view of the lease by
                    // 3 s and does not let us run past the server's.
                    acquired = start;
                    lease = *r->lease;
                    apply_lease(lease);
                    // Comes after apply_lease, because the filter was relaxed only for the time
                    // without an address.
                    rp.restore();
                    bound = true;
                }
            }
            // Bound, renewing and rebinding, until the lease is lost.
            for (bool lost = false; !lost;) {
                // Turns a lease duration into a point in time, cut to kLeaseTimerCap so that a
                // very long lease cannot push the sum out of range. `acquired` is read by
                // reference, so after a renewal the next turn counts from the new start.
                auto cap = [&](Nanos d) { return acquired + std::min<Nanos>(d, kLeaseTimerCap); };
                asio::steady_timer t1(socket.get_executor(), cap(lease.renewal));
                co_await t1.async_wait(tuple_awaitable);
                auto t = new_xid(mac, options.clock);
                // A renewal carries the address in ciaddr and neither of the two options used for
                // the first request; that is how a server tells the two apart.
                auto request = client_message(t, MessageType::request, lease.address, {});
                // Leaves the loop as if the lease were lost: it is taken off below and a new
                // search begins.
                if (!request) break;
                struct Entry {
                    udp::endpoint to;
                    std::chrono::steady_clock::time_point end;
                };
                // Two stages with fixed ends: unicast to the leasing server until the rebinding
                // time, then broadcast to any server until the lease ends. Without a known server
                // address the broadcast stage starts at once.
                std::vector<Entry> entries;
                if (lease.server != IpAddr())
                    entries.push_back({udp::endpoint(asio::ip::make_address_v4(lease.server.v4_u32()), 67),
                                       cap(lease.rebinding)});
                entries.push_back({broadcast, cap(lease.lease_time)});
                bool renewed = false;
                for (const auto& e : entries) {
                    while (!renewed && !lost) {
                        const auto start = std::chrono::steady_clock::now();
                        if (start >= e.end) break;
                        // A try lasts half the remaining time but at least 60 s, and does not pass
                        // the stage's end. The next try then works from what is left.
                        auto r =
                            co_await exchange(*request, e.to, start + dhcp_renewal_limit(e.end - start), t);
                        if (!r || r->kind == ReplyKind::offer) continue;
                        if (r->kind == ReplyKind::nak) {
                            log::warn(kTarget, "the lease was refused",
                                      {log::field("interface", interface),
                                       log::field("address", lease.address.to_string())});
                            // The server no longer grants the address, so it must not be used
                            // until the lease time ends; both loops stop and it is removed below.
                            lost = true;
                            break;
                        }
                        acquired = start;
                        lease = *r->lease;
                        apply_lease(lease);
                        renewed = true;
                    }
                    if (renewed || lost) break;
                }
                // Reached when both stages ended without an ACK, so the lease time, as capped, is
                // over.
                if (!renewed && !lost) {
                    log::warn(kTarget, "the lease ran out",
                              {log::field("interface", interface),
                               log::field("address", lease.address.to_string())});
                    lost = true;
                }
            }
            // Takes address and route off and publishes the loss before the next DISCOVER, whose
            // zero ciaddr says that we hold no address.
            apply_lease(std::nullopt);
        }
    }
};

// One query of one server: the answer or why there is none.
asio::awaitable<Result<SntpAnswer>> sntp_query(udp::endpoint server, const WallClock& clock) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    const std::string name = fmt::format("{}:{}", server.address().to_string(), server.port());
    udp::socket s(ex);
    asio::error_code ec;
    s.open(server.protocol(), ec);
    // Connecting a UDP socket makes the kernel pass on only datagrams from this server's address
    // and port, and report a refused port as an error instead of silence.
    if (!ec) s.connect(server, ec);
    if (ec) co_return fail_os(ec.value(), name);
    // Kept for the check of the reply: sntp_parse_reply gets the same timestamp that went out in
    // the request, along with the time of arrival.
    const auto sent = ntp_timestamp_from_wall(clock.now());
    auto req = sntp_request(sent);
    auto [sec, n0] = co_await s.async_send(asio::buffer(req), tuple_awaitable);
    if (sec) co_return fail_os(sec.value(), name);
    asio::steady_timer timer(ex, std::chrono::seconds(2));
    std::vector<std::uint8_t> buf(512);
    auto r =
        co_await (s.async_receive(asio::buffer(buf), tuple_awaitable) || timer.async_wait(tuple_awaitable));
    if (r.index() == 1) co_return std::unexpected(Error(fmt::format("{}: no answer", name), ETIMEDOUT));
    auto [rec, n] = std::get<0>(r);
    if (rec) co_return fail_os(rec.value(), name);
    auto answer = sntp_parse_reply(std::span(buf.data(), n), sent, clock.now());
    // The first datagram decides. A reply that does not parse ends the query and the caller turns
    // to the next address.
    if (!answer) co_return fail("{}: not an answer to us", name);
    co_return *answer;
}

// The parameters are taken by value, because the coroutine runs on after uplink_start has
// returned. sntp_query may hold a reference to the clock, as `options` lives in this frame.
asio::awaitable<void> clock_task(std::shared_ptr<LeaseChannel> leases, std::shared_ptr<ClockChannel> out,
                                 UplinkOptions options) {
    // Marks the clock channel closed however the task ends, whether by co_return or by its frame
    // being destroyed when it is stopped.
    struct Closer {
        std::shared_ptr<ClockChannel> ch;
        ~Closer() {
            auto v = ch->get().value;
            v.closed = true;
            ch->set(v);
        }
    } closer{out};
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto state = co_await leases->wait_for([](const LeaseState& s) { return s.lease || s.closed; });
        // The wait ends on a lease or on closing, so no lease here means that the client is gone
        // and none will come.
        if (!state.lease) co_return;
        const auto names = sntp_time_servers(*state.lease, options.public_time_host);
        // Starts as a failure, so an empty list of names, or names without addresses, leads to the
        // short retry below.
        Status result = fail("no time server");
        bool answered = false;
        for (const auto& name : names) {
            udp::resolver resolver(ex);
            auto [ec, found] = co_await resolver.async_resolve(name, "123", tuple_awaitable);
            if (ec) {
                result = std::unexpected(Error(fmt::format("{}: {}", name, ec.message())));
                continue;
            }
            // At most two addresses of each family, IPv4 first: three IPv4 and one IPv6 address
            // give two IPv4 and then the IPv6 one. This bounds one name to four queries, or 8 s.
            std::vector<udp::endpoint> v4, v6;
            for (const auto& e : found) {
                auto& list = e.endpoint().address().is_v4() ? v4 : v6;
                if (list.size() < 2) list.push_back(e.endpoint());
            }
            v4.insert(v4.end(), v6.begin(), v6.end());
            // One address after another, each within its 2 s: the first answer wins.
            for (const auto& ep : v4) {
                auto a = co_await sntp_query(ep, options.clock);
                if (!a) {
                    result = std::unexpected(a.error());
                    continue;
                }
                result =
                    step_clock(*a, fmt::format("{}:{}", ep.address().to_string(), ep.port()), options.clock);
                // Set even if step_clock failed. The fault is then with setting the clock here,
                // which another server would not cure, so the search stops and the 30 s retry
                // follows.
                answered = true;
                break;
            }
            if (answered) break;
        }
        // After success the next check comes in an hour, after failure in 30 s. Each round reads
        // the lease anew, so changed time servers are picked up then.
        if (result) {
            out->set(ClockState{true, false});
            co_await sleep_for(std::chrono::seconds(3600));
        } else {
            std::string servers = "[";
            for (std::size_t i = 0; i < names.size(); ++i) servers += (i ? ", " : "") + names[i];
            log::warn(kClockTarget, "the clock is not set from SNTP yet",
                      {log::field("servers", servers + "]"), log::field("err", result.error())});
            co_await sleep_for(std::chrono::seconds(30));
        }
    }
}

}  // namespace

WallClock system_wall_clock() {
    WallClock c;
    c.now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return WallNanos(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    };
    // Splits nanoseconds into seconds and rest: 1,500,000,000 becomes 1 s and 500,000,000 ns. `t`
    // must not be negative, as the remainder would be negative too and the kernel refuses that;
    // step_clock rejects such times beforehand.
    c.set = [](WallNanos t) -> Status {
        timespec ts{};
        ts.tv_sec = time_t(t / 1'000'000'000);
        ts.tv_nsec = long(t % 1'000'000'000);
        if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return fail_os(errno, "setting the clock");
        return {};
    };
    return c;
}

// Doubles from 4 s for try 0 to 64 s for try 4 and stays there. Capping the shift also keeps a
// large `i` from overflowing it.
std::chrono::seconds dhcp_attempt_limit(unsigned i) { return std::chrono::seconds(4 << std::min(i, 4u)); }

// With 200 s left the first try gets 100 s. Of the 100 s then left, half is under the minimum, so
// the next gets 60 s, and the last gets the remaining 40 s.
std::chrono::nanoseconds dhcp_renewal_limit(std::chrono::nanoseconds remaining) {
    return std::min<std::chrono::nanoseconds>(remaining,
                                              std::max<std::chrono::nanoseconds>(remaining / 2,
                                                                                 std::chrono::seconds(60)));
}

// An offset of less than one second either way is left alone and counts as success, so small
// errors do not make the time jump. An offset of exactly one second is stepped.
Status step_clock(const SntpAnswer& answer, const std::string& server, const WallClock& clock) {
    const auto offset_ms = std::int64_t(answer.offset_ns / 1'000'000);
    const auto delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answer.delay).count();
    const std::initializer_list<log::Field> fields = {log::field("server", server),
                                                      log::field("offset_ms", offset_ms),
                                                      log::field("delay_ms", delay_ms)};
    if (answer.offset_ns > -1'000'000'000 && answer.offset_ns < 1'000'000'000) {
        log::debug(kClockTarget, "the clock is right", fields);
        return {};
    }
    // The sum is formed in 128 bits, so it cannot overflow before the range check. The clock is
    // read again here because time has passed since the reply.
    const __int128 target = __int128(clock.now()) + answer.offset_ns;
    if (target < 0 || target > __int128(std::numeric_limits<WallNanos>::max()))
        return fail("the corrected time is out of range");
    QV_TRY_VOID(clock.set(WallNanos(target)));
    log::info(kClockTarget, "clock stepped", fields);
    return {};
}

UplinkHandle::UplinkHandle(std::string interface, asio::any_io_executor ex)
    : interface_(std::move(interface)),
      leases_(std::make_shared<LeaseChannel>()),
      clock_(std::make_shared<ClockChannel>()),
      client_(std::make_unique<async::TaskSet>(ex)),
      clock_task_(std::make_unique<async::TaskSet>(ex)) {}

// The client is stopped before the clock task, which reads the channel the client writes.
UplinkHandle::~UplinkHandle() {
    client_->stop();
    clock_task_->stop();
}

Result<std::unique_ptr<UplinkHandle>> uplink_start(const std::string& interface, asio::any_io_executor ex,
                                                   UplinkOptions options) {
    // Must come first: the name becomes part of the sysfs and procfs paths used from here on.
    QV_TRY_VOID(check_interface_name(interface));
    QV_TRY(const auto index, sysfs_read_ifindex(options.paths.sysfs_net, interface));
    QV_TRY(const auto mac, sysfs_read_mac(options.paths.sysfs_net, interface));
    QV_TRY(auto nl, netlink::open());
    QV_TRY(const auto lo, sysfs_read_ifindex(options.paths.sysfs_net, "lo"));
    // Raises loopback and the uplink. ifi_change names IFF_UP alone, so the links' other flags
    // keep their values. The uplink has to be up before DHCP can send on it.
    for (auto i : {lo, index}) {
        ifinfomsg link{};
        link.ifi_index = int(i);
        link.ifi_flags = IFF_UP;
        link.ifi_change = IFF_UP;
        QV_TRY_VOID(netlink::request(*nl, netlink::Message::with(RTM_SETLINK, netlink::kChange, link)));
    }
    QV_TRY(auto socket, bound_udp_socket(ex, interface, 68));
    // The steps that can return an error are all above, so a failed start leaves no task running.
    auto handle = std::make_unique<UplinkHandle>(interface, ex);
    // Gets a copy of `options`; this has to stand before the client is made, which moves them
    // away.
    handle->clock_tasks().spawn(clock_task(handle->leases(), handle->clock(), options), "uplink clock");
    auto client = std::make_shared<Client>(interface, index, mac, std::move(nl), handle->leases(),
                                           std::move(socket), std::move(options));
    // The client is passed as a parameter, not captured. Parameters are kept in the coroutine's
    // frame, while captures would go with the temporary lambda at the end of this statement and
    // leave the running task with a dangling reference.
    handle->client_tasks().spawn([](std::shared_ptr<Client> c)
                                     -> asio::awaitable<void> { co_await c->run(); }(std::move(client)),
                                 "uplink DHCP client");
    return handle;
}

}  // namespace qv::router
