/*
 * Turns a proxy URL, a host name and a target address into a TCP connection that runs through an
 * HTTP proxy. The parsed URL gives the proxy's address and a ready-made header value, the
 * resolving step gives candidate addresses within one time limit, and the tunnel step connects a
 * socket and leaves it just past the proxy's answer head. Failures come back as error values, and
 * the socket stays the caller's to close.
 */
#include "relay/proxy_tunnel.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/socket_mark.hpp"
#include "base/text.hpp"
#include "relay/address.hpp"
#include "relay/protocol.hpp"

namespace qv::relay {

namespace {
// Puts the error code in the result tuple instead of throwing, so each step below can add its own
// context.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

Result<ProxyTarget> parse_proxy_url(std::string_view text) {
    if (!text.starts_with("http://")) return fail("the proxy URL is not an http:// URL");
    auto rest = text.substr(7);
    rest = rest.substr(0, rest.find('/'));
    ProxyTarget out;
    // The last '@' splits, so a password may itself contain one. The user info is encoded as it
    // stands, without percent-decoding: "u:p@" gives "Basic " plus the base64 of "u:p".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        out.credential = fmt::format("Basic {}", base64_encode(as_bytes(rest.substr(0, at))));
        rest = rest.substr(at + 1);
    }
    auto address = SocketAddr::parse(rest);
    if (!address) return fail("the proxy URL's host is not an IP address with a port");
    out.address = *address;
    return out;
}

asio::awaitable<Result<std::vector<SocketAddr>>> tcp_via_resolve(const TcpVia& via, std::string host,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<SocketAddr> out;
    if (auto literal = IpAddr::parse(host)) {
        out.push_back(SocketAddr{*literal, port, 0});
        co_return out;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    if (via.resolver) {
        // Bounded: a resolver that never answers holds up nothing.
        auto held = via.resolver->get();
        auto lookup = resolver_lookup_ip(*held, host);
        // The first side to succeed cancels the other; index 1 is the timer. An empty address list
        // from the resolver is passed on as success, so the caller must allow for it.
        auto got = co_await (std::move(lookup) || timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) co_return fail("resolving {}: timed out", host);
        auto& ips = std::get<0>(got);
        if (!ips)
            co_return std::unexpected(std::move(ips).error().context(fmt::format("resolving {}", host)));
        for (const auto& ip : *ips) out.push_back(SocketAddr{ip, port, 0});
        co_return out;
    }
    // Raced against the limit like the resolver's lookup: a handler that cancels the resolver
    // from the timer could run after this frame, and the resolver, are gone.
    asio::ip::tcp::resolver resolver(ex);
    // Named, not temporaries: g++ 12 destroys some temporaries of a co_await expression twice.
    const std::string port_text = std::to_string(port);
    // With kTuple a failed lookup still counts as a completed one, so it wins the race at once. If
    // it threw, the race would go on until the timer ran out.
    auto resolving = resolver.async_resolve(host, port_text, kTuple);
    auto got = co_await (std::move(resolving) || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return fail("resolving {}: timed out", host);
    auto [rec, results] = std::get<0>(std::move(got));
    if (rec) co_return fail("resolving {}: {}", host, rec.message());
    for (const auto& r : results) out.push_back(from_endpoint(r.endpoint()));
    co_return out;
}

// There is no timer here, unlike in tcp_via_resolve: a limit on a silent proxy has to come from
// the caller.
asio::awaitable<Status> proxy_tunnel(asio::ip::tcp::socket& sock, const ProxyTarget& proxy, SocketAddr to) {
    auto [cec] = co_await sock.async_connect(tcp_endpoint_of(proxy.address), kTuple);
    if (cec) co_return fail("connecting to the local proxy: {}", cec.message());
    std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", to, to);
    if (proxy.credential) request += fmt::format("Proxy-Authorization: {}\r\n", *proxy.credential);
    request += "\r\n";
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(request), kTuple);
    if (wec) co_return fail("writing to the local proxy: {}", wec.message());
    std::string head;
    std::array<char, 512> buf;
    std::optional<std::size_t> head_len;
    // The size is checked before each read, so the head can grow to 8192 + 512 = 8704 bytes before
    // it is refused.
    while (!(head_len = http_head_length(head))) {
        if (head.size() > kMaxHttpHead) co_return fail("the local proxy's answer head is over 8 KiB");
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
        if (rec) co_return fail("reading the local proxy's answer: {}", rec.message());
        head.append(buf.data(), n);
    }
    // Surplus bytes have already left the socket, so whoever reads the tunnel next would miss
    // them.
    if (head.size() != *head_len) co_return fail("the local proxy sent bytes after its answer");
    const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
    if (!(status_line.starts_with("HTTP/1.1 200") || status_line.starts_with("HTTP/1.0 200")))
        co_return fail("the local proxy cannot reach {}: {}", to, escape_controls(status_line));
    co_return Status{};
}

}  // namespace qv::relay
