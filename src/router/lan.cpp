/*
 * Sets up the LAN interface and answers DHCP on it. `lan_up` configures link, address, NAT and
 * forwarding, opens the socket, loads the stored leases and spawns `Server::run` among the tasks
 * of the handle it returns. That loop wakes for a datagram or a change of the uplink's lease, lets
 * `LanServer` work out the reply, and rewrites the lease file when the bound leases have changed.
 * The DNS servers handed to clients follow the uplink's lease through the shared `LeaseChannel`.
 */
#include "router/lan.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "netlink/message.hpp"
#include "netlink/socket.hpp"
#include "router/lan_server.hpp"
#include "router/system.hpp"

namespace qv::router {

namespace {

constexpr std::string_view kTarget = "quorvanet_router::lan";
using udp = asio::ip::udp;
// Errors come back as a value beside the result instead of being thrown, so a failed receive or
// send does not end the loop.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// A step of the wall clock against the monotonic one larger than this moves the leases with it.
constexpr std::int64_t kStepSeconds = 2;

// The starting point is arbitrary, so the number has a meaning only in differences.
std::int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The state of the DHCP task. `run` uses these members across its suspensions, so the object has
// to outlive the coroutine; `lan_up` sees to that with a shared pointer.
struct Server {
    udp::socket socket;
    std::string interface;
    LanServer server;
    std::filesystem::path path;
    std::shared_ptr<LeaseChannel> leases;
    WallClock clock;

    std::uint64_t wall_seconds() const {
        const auto n = clock.now();
        // Nanoseconds to whole seconds. A time before 1970 counts as 0, as a negative number cast
        // to unsigned would become a huge one.
        return n < 0 ? 0 : std::uint64_t(n / 1'000'000'000);
    }

    void take_dns(const LeaseState& s) {
        if (s.closed) return;  // the client is gone: keep the last servers
        // An open channel without a lease empties the list, unlike a closed one.
        server.dns = s.lease ? s.lease->dns : std::vector<IpAddr>{};
    }

    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        auto seen = leases->get();
        take_dns(seen.value);
        bool watching = !seen.value.closed;
        // The leases loaded at start count as written, so the file is left alone until the version
        // moves on.
        std::uint64_t written = server.bound_version();
        // Wall time minus monotonic time, the baseline against which a later step is measured.
        std::int64_t offset = std::int64_t(wall_seconds()) - monotonic_seconds();
        std::vector<std::uint8_t> buf(kDatagramLimit);
        for (;;) {
            udp::endpoint from;
            std::size_t n = 0;
            if (watching) {
                // The first of the two to finish wins and the other is cancelled: index 0 is a
                // datagram, index 1 a lease change. A receive error is a value here, so it also
                // arrives as index 0.
                auto r = co_await (socket.async_receive_from(asio::buffer(buf), from, tuple_awaitable) ||
                                   leases->changed(seen.version));
                if (r.index() == 1) {
                    seen = std::get<1>(std::move(r));
                    take_dns(seen.value);
                    // From now on the loop takes the plain receive below, as a closed channel has
                    // no more changes to wait for.
                    if (seen.value.closed) watching = false;
                    continue;
                }
                auto [ec, got] = std::get<0>(r);
                if (ec) {
                    co_await failed_receive(ec);
                    continue;
                }
                n = got;
            } else {
                auto [ec, got] = co_await socket.async_receive_from(asio::buffer(buf), from, tuple_awaitable);
                if (ec) {
                    co_await failed_receive(ec);
                    continue;
                }
                n = got;
            }
            const std::uint64_t now = wall_seconds();
            // Expiry follows the monotonic clock: a step of the wall clock (SNTP setting a clock
            // that booted at 1970) moves every lease by the step, so none expires by it.
            const std::int64_t off = std::int64_t(now) - monotonic_seconds();
            // This has to run before `dhcp_reply`, which gets the new `now`. With wall 1000 and
            // monotonic 400 the offset is 600; if the next datagram sees 5000 and 410, `off` is
            // 4590 and the leases move by 3990.
            if (off - offset > kStepSeconds || offset - off > kStepSeconds) server.shift(off - offset);
            // Taken over for small differences as well, so slow drift does not add up to a shift.
            offset = off;
            if (auto reply = server.dhcp_reply(std::span(buf.data(), n), now)) {
                const auto to_addr = reply->unicast ? asio::ip::make_address_v4(reply->unicast->v4_u32())
                                                    : asio::ip::address_v4::broadcast();
                const udp::endpoint to(to_addr, 68);
                auto [sec, sent] =
                    co_await socket.async_send_to(asio::buffer(reply->bytes), to, tuple_awaitable);
                if (sec)
                    log::warn(kTarget, "answering DHCP failed",
                              {log::field("interface", interface),
                               log::field("to", fmt::format("{}:68", to_addr.to_string())),
                               log::field("err", Error::from_os(sec.value()))});
            }
            // Stands outside the reply's branch, so a change is saved whether or not an answer was
            // due or could be sent.
            if (server.bound_version() != written) {
                const auto text = leases_to_text(server.leases());
                auto temporary = path;
                temporary += ".new";
                auto w = write_file_atomic(path,
                                           ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                    text.size()),
                                           0644, temporary);
                if (!w)
                    log::warn(kTarget, "keeping the LAN's leases failed",
                              {log::field("file", path.string()), log::field("err", w.error())});
                // Set after a failed write too, so the next try comes with the next change and not
                // with each datagram.
                written = server.bound_version();
            }
        }
    }

    asio::awaitable<void> failed_receive(asio::error_code ec) {
        log::warn(kTarget, "receiving DHCP failed",
                  {log::field("interface", interface), log::field("err", Error::from_os(ec.value()))});
        // The pause keeps an error that persists from spinning the loop and flooding the log.
        asio::steady_timer t(socket.get_executor(), std::chrono::seconds(1));
        co_await t.async_wait(tuple_awaitable);
    }
};

// The options are set before `bind`: tying the socket to the device keeps the server from hearing
// DHCP on the uplink, and broadcasting has to be allowed explicitly for replies to
// 255.255.255.255.
Result<udp::socket> server_socket(asio::any_io_executor ex, const std::string& interface) {
    udp::socket s(ex);
    asio::error_code ec;
    s.open(udp::v4(), ec);
    if (ec) return fail_os(ec.value(), "opening the DHCP server's socket");
    const int one = 1;
    const int fd = s.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.data(), socklen_t(interface.size())) != 0)
        return fail_os(errno, fmt::format("binding the DHCP server's socket to {}", interface));
    s.bind(udp::endpoint(asio::ip::address_v4::any(), 67), ec);
    if (ec) return fail_os(ec.value(), fmt::format("binding UDP port 67 on {}", interface));
    return s;
}

}  // namespace

// A file that cannot be opened or is not a regular one gives an empty map, so the server starts
// without leases instead of failing.
LeaseMap leases_read(const std::filesystem::path& path) {
    // `O_NONBLOCK` keeps the open from hanging on a FIFO, which the check for a regular file then
    // turns away.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string text(kLeasesFileLimit, '\0');
    std::size_t got = 0;
    // One `read` may return less than asked for, so it repeats until the end, an error or the
    // limit; what was read before an error is still used.
    while (got < text.size()) {
        const auto n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    text.resize(got);
    // A cut last line is dropped rather than read as a shorter one.
    if (got == kLeasesFileLimit)
        text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return leases_from_text(text);
}

// Works from the link upwards and returns at the first failure, with the host changes made before
// it left in place.
Result<std::unique_ptr<LanHandle>> lan_up(const std::string& interface, const IpPrefix& address,
                                          std::filesystem::path leases_path, const UplinkHandle& uplink,
                                          asio::any_io_executor ex, UplinkOptions options) {
    // Both names are checked before they go into a sysfs path and the NAT ruleset.
    QV_TRY_VOID(check_interface_name(interface));
    QV_TRY_VOID(check_interface_name(uplink.interface()));
    QV_TRY(const auto index, sysfs_read_ifindex(options.paths.sysfs_net, interface));
    QV_TRY(auto nl, netlink::open());
    ifinfomsg link{};
    link.ifi_index = int(index);
    link.ifi_flags = IFF_UP;
    // The change mask confines the request to the up flag; the link's other flags stay as they
    // are.
    link.ifi_change = IFF_UP;
    QV_TRY_VOID(netlink::request(*nl, netlink::Message::with(RTM_SETLINK, netlink::kChange, link)));
    ifaddrmsg a{};
    a.ifa_family = AF_INET;
    a.ifa_prefixlen = address.len();
    a.ifa_scope = RT_SCOPE_UNIVERSE;
    a.ifa_index = index;
    auto m = netlink::Message::with(RTM_NEWADDR, netlink::kCreateExclusive, a);
    const auto b = address.addr().v4_bytes();
    const auto bc = broadcast_of(address.addr(), address.len()).v4_bytes();
    m.put(IFA_LOCAL, b.data(), b.size());
    m.put(IFA_ADDRESS, b.data(), b.size());
    m.put(IFA_BROADCAST, bc.data(), bc.size());
    // The exclusive create reports an address that is already there as `EEXIST`. That counts as
    // success, since addresses outlive a stop and a restart finds them again.
    if (auto r = netlink::request(*nl, m); !r && r.error().os_error() != EEXIST)
        return std::unexpected(r.error());
    const auto subnet = subnet_text(address);
    QV_TRY_VOID(apply_nft_ruleset(nat_ruleset(interface, subnet, uplink.interface())));
    // Comes after the ruleset, so switching forwarding on does not let LAN packets out ahead of
    // the NAT rules.
    QV_TRY_VOID(write_small(options.paths.proc_ipv4 / "ip_forward", "1"));
    QV_TRY(auto socket, server_socket(ex, interface));
    auto leases = leases_read(leases_path);
    log::info(kTarget, "the house's LAN is up: DHCP, forwarding, NAT",
              {log::field("interface", interface), log::field("gateway", address.addr().to_string()),
               log::field("subnet", subnet), log::field("uplink", uplink.interface())});
    auto server =
        std::make_shared<Server>(Server{std::move(socket), interface, LanServer(address, std::move(leases)),
                                        std::move(leases_path), uplink.leases(), options.clock});
    auto handle = std::make_unique<LanHandle>(ex);
    // The lambda captures nothing and takes the server as a parameter, which is kept in the
    // coroutine's frame. The task so holds its own reference after `lan_up` has returned; a
    // capture would live only as long as the lambda object.
    handle->tasks().spawn([](std::shared_ptr<Server> s) -> asio::awaitable<void> { co_await s->run(); }(
                                                            server),
                          "LAN DHCP server");
    return handle;
}

}  // namespace qv::router
