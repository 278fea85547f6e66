// The loopback proxy of the endpoint's TCP: its head parser and target rules as tables, then the
// proxy itself on loopback with a table resolver and TCP servers standing in for the outside.

#include "streams/local_proxy.hpp"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "relay/client.hpp"
#include "relay/lookup_client.hpp"
#include "relay/server.hpp"
#include "streams/support/streams.hpp"

namespace qv::streams::testing {
namespace {

using p2p::testing::run_async;
using namespace std::chrono_literals;

const std::string kCredential =
    "Basic " + base64_encode(as_bytes("quorvanet:0123456789abcdef0123456789abcdef"));
const std::string kAuth = "Proxy-Authorization: " + kCredential;

TEST(LocalProxy, RequestHeads) {
    struct Case {
        std::string head;
        std::string want;  // "407", "400", "connect <target>" or "forward <target>|<head>"
    };
    const Case cases[] = {
        // The credential comes first: a head without header lines is refused as a stranger.
        {"CONNECT x:1 HTTP/1.1", "407"},
        {"CONNECT x:1 HTTP/1.1\r\n" + kAuth, "connect x:1"},
        {"CONNECT x:1 HTTP/1.1\r\nproxy-AUTHORIZATION:   " + kCredential + "  ", "connect x:1"},
        {"CONNECT x:1 HTTP/1.1\r\nProxy-Authorization : " + kCredential, "407"},
        {"CONNECT x:1 HTTP/1.1\r\nProxy-Authorization: basic " + kCredential.substr(6), "407"},
        {"CONNECT x:1 HTTP/1.1\r\nProxy-Authorization: Basic AAAA\r\n" + kAuth, "connect x:1"},
        {"CONNECT x:1 HTTP/1.1\nProxy-Authorization: " + kCredential, "407"},  // a lone LF ends no line
        {"connect x:1 HTTP/1.1\r\n" + kAuth, "400"},
        {"CONNECT x:1\r\n" + kAuth, "400"},
        {"CONNECT  HTTP/1.1\r\n" + kAuth, "connect "},
        {"GET /a HTTP/1.1\r\n" + kAuth, "400"},
        {"GET http://h HTTP/1.1\r\n" + kAuth, "forward h:80|GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"GET http://h:8080/a?b HTTP/1.1 extra\r\nHost: h:8080\r\n" + kAuth +
             "\r\nProxy-Connection: keep-alive\r\nconnection: x\r\n\r\nX-Kept: 1\r\nno colon",
         "forward h:8080|GET /a?b HTTP/1.1\r\nHost: h:8080\r\nX-Kept: 1\r\nno colon\r\nConnection: close\r\n\r\n"},
        {"GET http://[2001:db8::1] HTTP/1.1\r\n" + kAuth,
         "forward [2001:db8::1]:80|GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"GET http://h:x/ HTTP/1.1\r\n" + kAuth,
         "forward h:x:80|GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto got = local_proxy_request_parse(c.head, kCredential);
        std::string text;
        if (!got) {
            text = got.error().reply.substr(9, 3);
            EXPECT_EQ(got.error().reply.substr(got.error().reply.size() - 4), "\r\n\r\n");
        } else if (got->kind == ProxyRequest::Kind::connect) {
            text = "connect " + got->target;
        } else {
            text = "forward " + got->target + "|" + got->head;
        }
        EXPECT_EQ(text, c.want) << c.head;
    }
    EXPECT_EQ(local_proxy_request_parse("CONNECT x:1 HTTP/1.1", kCredential).error().why,
              "refused a client without the password");
    EXPECT_EQ(local_proxy_request_parse("GET / HTTP/1.1\r\n" + kAuth, kCredential).error().why,
              "neither CONNECT nor an absolute URL");
}

TEST(LocalProxy, TargetsAndHeadEnds) {
    struct Case {
        std::string target, want;
    };
    const Case cases[] = {
        {"relay.test:443", "relay.test 443"},
        {"[2001:db8::1]:443", "2001:db8::1 443"},
        {"h:+80", "h 80"},
        {"h:0", "h 0"},
        {"h:65535", "h 65535"},
        {"h", "no port in h"},
        {"h:65536", "bad port in h:65536"},
        {"h:", "bad port in h:"},
        {"h:++80", "bad port in h:++80"},
        {"h:8 0", "bad port in h:8 0"},
        {"h:-1", "bad port in h:-1"},
    };
    for (const auto& c : cases) {
        auto got = local_proxy_target_split(c.target);
        EXPECT_EQ(got ? got->first + " " + std::to_string(got->second) : got.error().joined(), c.want);
    }
    EXPECT_EQ(local_proxy_head_end("a\r\n\r\nb"), 1u);
    EXPECT_EQ(local_proxy_head_end("a\r\n\r"), std::nullopt);
}

// A password-bearing client of the proxy at `port`.
asio::awaitable<Received> ask(std::uint16_t port, std::string bytes, bool shut = false,
                              std::chrono::milliseconds limit = 5s) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
    if (ec) co_return Received{};
    co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    if (shut) s.shutdown(tcp::socket::shutdown_send);
    co_return co_await read_until_close(s, limit);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string credential_of(const std::string& url) {
    std::smatch m;
    const std::regex form("http://quorvanet:([0-9a-f]{32})@127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_match(url, m, form)) return {};
    return "Basic " + base64_encode(as_bytes("quorvanet:" + m[1].str()));
}

TEST(LocalProxy, ServesOnlyClientsWithThePassword) {
    if (::geteuid() != 0) GTEST_SKIP() << "marking sockets needs CAP_NET_ADMIN";
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        auto table = std::make_shared<TableResolver>();
        std::string seen_head;
        TcpServer echo(io, [&](tcp::socket s) -> asio::awaitable<void> {
            auto got = co_await read_until_close(s, 5s);
            seen_head = text(got.bytes);
            co_await asio::async_write(s, asio::buffer(got.bytes), kTuple);
        });
        table->names = {{"web.test", {*IpAddr::parse("127.0.0.1")}}};
        auto resolver = std::make_shared<SharedResolver>(table);
        ProxyLimits limits;
        limits.head = 300ms;
        auto started = local_proxy_start(io.get_executor(), resolver, limits);
        CO_REQUIRE(started);
        auto& proxy = **started;
        const std::string credential = credential_of(proxy.url());
        CO_REQUIRE(!credential.empty());
        auto second = local_proxy_start(io.get_executor(), resolver, limits);
        CO_REQUIRE(second);
        EXPECT_NE(credential_of((*second)->url()), credential);  // a new password at each start
        const std::string auth = "\r\nProxy-Authorization: " + credential + "\r\n\r\n";
        const std::string port = std::to_string(echo.port());

        auto refused = co_await ask(proxy.port(), "CONNECT x:1 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(text(refused.bytes), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        EXPECT_TRUE(refused.closed);

        // Bytes right after the head reach the upstream after the 200.
        auto tunnel =
            co_await ask(proxy.port(), "CONNECT web.test:" + port + " HTTP/1.1" + auth + "early", true);
        EXPECT_EQ(text(tunnel.bytes), "HTTP/1.1 200 Connection established\r\n\r\nearly");
        auto literal =
            co_await ask(proxy.port(), "CONNECT [127.0.0.1]:" + port + " HTTP/1.1" + auth + "x", true);
        EXPECT_EQ(text(literal.bytes), "HTTP/1.1 200 Connection established\r\n\r\nx");

        auto forward =
            co_await ask(proxy.port(),
                         "GET http://web.test:" + port + "/a?b HTTP/1.1\r\nHost: web.test" + auth, true);
        EXPECT_EQ(seen_head, "GET /a?b HTTP/1.1\r\nHost: web.test\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(text(forward.bytes), seen_head);

        for (const std::string target : {"web.test", "nosuch.test:80", "127.0.0.1:65536"}) {
            auto bad = co_await ask(proxy.port(), "CONNECT " + target + " HTTP/1.1" + auth);
            EXPECT_EQ(text(bad.bytes), "HTTP/1.1 502 Bad Gateway\r\n\r\n") << target;
        }
        const std::size_t asked = static_cast<std::size_t>(table->asked);

        // A client that sends nothing is closed after the head's limit, without a reply.
        auto idle = co_await ask(proxy.port(), "", false, 3s);
        EXPECT_TRUE(idle.closed);
        EXPECT_TRUE(idle.bytes.empty());
        // 8192 bytes without an end are read on; the read that passes them ends the client.
        auto longer = co_await ask(proxy.port(), std::string(9000, 'a'), false, 3s);
        EXPECT_TRUE(longer.closed);
        EXPECT_TRUE(longer.bytes.empty());
        EXPECT_EQ(static_cast<std::size_t>(table->asked), asked);
        for (int i = 0; i < 100 && proxy.clients() != 0; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(proxy.clients(), 0u);
        proxy.stop();
        (*second)->stop();
    });
}

TEST(LocalProxy, ClientsBeyondTheCapAreClosedAtAccept) {
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        ProxyLimits limits;
        limits.clients = 2;
        auto started = local_proxy_start(io.get_executor(), nullptr, limits);
        CO_REQUIRE(started);
        auto& proxy = **started;
        std::vector<tcp::socket> held;
        for (int i = 0; i < 2; ++i) {
            held.emplace_back(io);
            co_await held.back().async_connect({asio::ip::address_v4::loopback(), proxy.port()}, kTuple);
        }
        for (int i = 0; i < 100 && proxy.clients() != 2; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(proxy.clients(), 2u);
        auto third = co_await ask(proxy.port(), "CONNECT x:1 HTTP/1.1\r\n\r\n", false, 2s);
        EXPECT_TRUE(third.closed);
        EXPECT_TRUE(third.bytes.empty());  // closed before its head was read
        held.clear();
        for (int i = 0; i < 100 && proxy.clients() != 0; ++i) co_await sleep_for(10ms);
        auto fourth = co_await ask(proxy.port(), "CONNECT x:1 HTTP/1.1\r\n\r\n", false, 2s);
        EXPECT_EQ(text(fourth.bytes), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        proxy.stop();
    });
}

// The relay client through the proxy: CONNECT to the address its resolver gave, so that the
// relay's address stays known for address discovery.
TEST(LocalProxy, CarriesARelaySession) {
    if (::geteuid() != 0) GTEST_SKIP() << "marking sockets needs CAP_NET_ADMIN";
    run_async([](asio::io_context& io) -> asio::awaitable<void> {
        relay::ServerOptions o;
        o.names = {"relay.test"};
        relay::Server server(io.get_executor(), o);
        CO_REQUIRE(server.listen(*SocketAddr::parse("127.0.0.1:0")));
        auto table = std::make_shared<TableResolver>();
        table->names = {{"relay.test", {*IpAddr::parse("127.0.0.1")}}};
        auto resolver = std::make_shared<SharedResolver>(table);
        auto started = local_proxy_start(io.get_executor(), resolver);
        CO_REQUIRE(started);
        auto& proxy = **started;

        relay::ClientOptions co;
        co.url = fmt::format("http://relay.test:{}/", server.address().port);
        co.resolver = resolver;
        co.proxy = proxy.url();
        relay::Client client(io.get_executor(), crypto::SecretKey::generate(), co);
        CO_REQUIRE(client.start());
        EXPECT_TRUE(co_await client.wait_connected(relay::Client::Clock::now() + 5s)) << client.last_error();
        EXPECT_EQ(proxy.clients(), 1u);
        auto target = client.discovery_target();
        CO_REQUIRE(target);
        EXPECT_EQ(target->ip, *IpAddr::parse("127.0.0.1"));

        // The address lookups take the same way: the name from the resolver, the TCP through
        // the proxy.
        const auto key = crypto::SecretKey::generate();
        relay::AddressRecord rec;
        rec.id = key.public_key();
        rec.direct = {*SocketAddr::parse("192.0.2.7:4242")};
        rec.signed_at_ms = system_clock()->wall_ms();
        auto wire = relay::address_record_sign(rec, key);
        CO_REQUIRE(wire);
        auto service = relay::parse_relay_url(co.url);
        CO_REQUIRE(service);
        auto via_proxy = relay::parse_proxy_url(proxy.url());
        CO_REQUIRE(via_proxy);
        const relay::TcpVia via{resolver, *via_proxy};
        const int asked = table->asked;
        auto published = co_await relay::lookup_publish(*service, *wire, nullptr, 5s, via);
        EXPECT_TRUE(published) << published.error().joined();
        auto fetched = co_await relay::lookup_fetch(*service, rec.id, nullptr, 5s, via);
        CO_REQUIRE_OK(fetched);
        CO_REQUIRE(fetched->has_value());
        EXPECT_EQ((*fetched)->direct, rec.direct);
        EXPECT_EQ(table->asked, asked + 4) << "two lookups, each asking both families";
        EXPECT_EQ(proxy.taken(), 3u) << "the relay session and the two lookups";

        // A wrong password: the proxy refuses, and the client says so without the URL.
        relay::ClientOptions wrong = co;
        wrong.proxy = fmt::format("http://quorvanet:{}@127.0.0.1:{}", std::string(32, '0'), proxy.port());
        wrong.max_backoff = 50ms;
        relay::Client refused(io.get_executor(), crypto::SecretKey::generate(), wrong);
        CO_REQUIRE(refused.start());
        EXPECT_FALSE(co_await refused.wait_connected(relay::Client::Clock::now() + 500ms));
        EXPECT_NE(refused.last_error().find("407"), std::string::npos) << refused.last_error();
        EXPECT_EQ(refused.last_error().find(std::string(32, '0')), std::string::npos);
        refused.stop();
        client.stop();
        server.stop();
        proxy.stop();
    });
}

}  // namespace
}  // namespace qv::streams::testing
