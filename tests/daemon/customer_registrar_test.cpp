// The registrar's client against the test registrar over HTTPS on loopback: every kind of
// answer, certificates that must not be trusted, and the request's URL and signature.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "control/ticket.hpp"
#include "daemon/customer/registrar.hpp"
#include "daemon/support/customer.hpp"
#include "daemon/support/registrar.hpp"
#include "relay/support/tls_support.hpp"

namespace qv::daemon::customer {
namespace {

using namespace std::chrono_literals;
using K = AskOutcome::Kind;
using R = test::RegistrarReply;

using test::key_of;

control::AccessTicket a_ticket() {
    control::AccessTicket t;
    t.network = key_of(70).public_key();
    t.ipv4 = IpPrefix::parse("10.75.0.2/16");
    control::TicketRouter r;
    r.name = "r1";
    r.id = key_of(9).public_key();
    r.direct = {*SocketAddr::parse("203.0.113.1:4433")};
    t.routers.push_back(r);
    return t;
}

struct Lab {
    relay::testing::Pki pki = *relay::testing::make_self_signed("registrar.test");
    std::unique_ptr<test::TestRegistrar> registrar = test::TestRegistrar::start(pki.cert, pki.key);
    crypto::SecretKey key = key_of(1);
    control::NetworkId network = a_ticket().network;

    Result<RegistrarClient> client(const std::string& url, const std::string& roots) const {
        config::Config c;
        c.endpoint.extra_ca_roots = {roots};
        c.endpoint.hosts["registrar.test"] = {*IpAddr::parse("127.0.0.1")};
        return registrar_client_make(c, url);
    }
    std::string url(std::string_view tail = "/") const {
        return fmt::format("https://registrar.test:{}{}", registrar->port(), tail);
    }
    AskOutcome ask(const RegistrarClient& c, const std::string& url) const {
        asio::io_context io;
        auto fut = asio::co_spawn(io, registrar_ask(c, key, network, url, 1'800'000'000), asio::use_future);
        io.run();
        return fut.get();
    }
};

TEST(Registrar, EveryKindOfAnswer) {
    Lab lab;
    ASSERT_TRUE(lab.registrar);
    const std::string ticket = control::access_ticket_to_text(a_ticket());
    struct Case {
        const char* what;
        test::RegistrarReply reply;
        K kind;
        std::string text;  // for a ticket: its text; otherwise the outcome's text, or its start
    } cases[] = {
        {"a ticket, more lines after it", R::of(200, "access " + ticket + "\r\nmore\r\n"), K::ticket, ticket},
        {"a capital A", R::of(200, "Access " + ticket + "\n"), K::failed,
         "an answer that is no ticket: Access " + ticket},
        {"no space", R::of(200, "access" + ticket), K::failed,
         "an answer that is no ticket: access" + ticket},
        {"two spaces", R::of(200, "access  " + ticket), K::failed,
         "an answer that is no ticket: access  " + ticket},
        {"403 with an empty body", R::of(403, ""), K::refused, ""},
        {"400 with a reason", R::of(400, "unknown device\n"), K::refused, "unknown device"},
        {"429", R::of(429, "later\n"), K::not_now, "later"},
        {"404 with a line", R::of(404, "no such network\nsecond"), K::failed,
         "404 Not Found: no such network"},
        {"a redirect, not followed", R::of(302, "").with_header("Location: https://elsewhere.test/ticket"),
         K::failed, "302 Found: "},
        {"a body of 10 MiB", R::of(200, "access ").with_huge(10u << 20), K::failed,
         "reading the answer: the registrar's answer is 10485767 bytes, over the 65536 it may have"},
        {"a body without a length past the bound", R::of(200, "access ").with_huge(1u << 20, false),
         K::failed, "reading the answer: the registrar's answer is over the 65536 bytes it may have"},
    };
    auto client = lab.client(lab.url(), lab.pki.cert);
    ASSERT_TRUE(client) << client.error().joined();
    for (const auto& c : cases) {
        lab.registrar->script({c.reply});
        const auto before = lab.registrar->arrivals().size();
        const auto out = lab.ask(*client, lab.url());
        EXPECT_EQ(out.kind, c.kind) << c.what << ": " << out.text;
        EXPECT_EQ(out.text, c.text) << c.what;
        if (c.kind == K::ticket) {
            EXPECT_EQ(out.ticket, a_ticket()) << c.what;
        }
        const auto arrivals = lab.registrar->arrivals();
        ASSERT_EQ(arrivals.size(), before + 1)
            << c.what << ": exactly one request, the redirect not followed";
        EXPECT_EQ(arrivals.back().problem, "") << c.what;
    }
}

TEST(Registrar, SilenceEndsAtTheLimit) {
    Lab lab;
    auto client = lab.client(lab.url(), lab.pki.cert);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->timeout, 30s) << "the limit the daemon uses";
    client->timeout = 300ms;
    lab.registrar->script({R::silent()});
    const auto started = std::chrono::steady_clock::now();
    const auto out = lab.ask(*client, lab.url());
    EXPECT_EQ(out.kind, K::failed);
    EXPECT_EQ(out.text, "no answer in 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Registrar, OnlyTheRightNameUnderATrustedAuthorityIsAsked) {
    Lab lab;
    lab.registrar->script({R::of(200, "access " + control::access_ticket_to_text(a_ticket()))});
    // Another name under a trusted authority: the pinned address does not make it ours.
    const auto other = *relay::testing::make_self_signed("other.test");
    auto other_registrar = test::TestRegistrar::start(other.cert, other.key);
    auto wrong_name =
        lab.client(fmt::format("https://registrar.test:{}/", other_registrar->port()), other.cert);
    ASSERT_TRUE(wrong_name);
    auto out = lab.ask(*wrong_name, "https://registrar.test/");
    EXPECT_EQ(out.kind, K::failed) << out.text;
    // The right name, but an authority the device does not trust.
    auto untrusted = lab.client(lab.url(), other.cert);
    ASSERT_TRUE(untrusted);
    out = lab.ask(*untrusted, lab.url());
    EXPECT_EQ(out.kind, K::failed) << out.text;
    EXPECT_TRUE(other_registrar->arrivals().empty());
    EXPECT_TRUE(lab.registrar->arrivals().empty()) << "no request reached the registrar";
}

TEST(Registrar, TrailingSlashesPostToOnePathAndEachSignatureCoversItsOwnUrl) {
    Lab lab;
    for (const char* tail : {"/", "///", ""}) {
        lab.registrar->script({R::of(403, "")});
        auto client = lab.client(lab.url(tail), lab.pki.cert);
        ASSERT_TRUE(client) << client.error().joined();
        const auto out = lab.ask(*client, lab.url(tail));
        EXPECT_EQ(out.kind, K::refused) << out.text;
        const auto a = lab.registrar->arrivals().back();
        EXPECT_EQ(a.target, "/ticket") << tail;
        EXPECT_EQ(a.problem, "") << tail;
        ASSERT_TRUE(a.request);
        EXPECT_EQ(a.request->registrar, lab.url(tail));
        EXPECT_EQ(a.request->node, lab.key.public_key());
        EXPECT_EQ(a.request->time, 1'800'000'000u);
    }
}

TEST(Registrar, TheClientRefusesWhatItCannotBe) {
    struct Case {
        const char* what;
        std::string url;
        std::vector<std::filesystem::path> roots;
        std::string error;
    } cases[] = {
        {"http", "http://registrar.test/", {}, "[access] registrar: the registrar is asked over https only"},
        {"a missing CA file",
         "https://registrar.test/",
         {"/nonexistent/ca.pem"},
         "reading CA certificates from /nonexistent/ca.pem"},
    };
    for (const auto& c : cases) {
        config::Config config;
        config.endpoint.extra_ca_roots = c.roots;
        auto client = registrar_client_make(config, c.url);
        ASSERT_FALSE(client) << c.what;
        EXPECT_EQ(client.error().joined().rfind(c.error, 0), 0u) << c.what << ": " << client.error().joined();
    }
}

}  // namespace
}  // namespace qv::daemon::customer
