/*
 * Checks the two kinds of ticket text, join and access, by printing tickets, reading them back and
 * feeding the parsers damaged variants. Join refusals share one message, while access refusals
 * carry a reason that the reason helpers extract. Malformed bodies are built by hand with the
 * encoder; tickets that are well formed but break a rule start from good_ticket and go through the
 * normal printer.
 */
#include "control/ticket.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "control/support/fixtures.hpp"

namespace qv::control {
namespace {

using testing::node_id;
using testing::not_a_point;

// Changes ASCII letters alone, so digits in the base32 stay as they are.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    return s;
}

// Assembles the text without the ticket printer, so that keys that are no valid points can be put
// in as well.
std::string join_text(const NodeId& network, const NodeId& contact) {
    Bytes b(network.begin(), network.end());
    append(b, contact);
    return "qvjoin" + base32_encode(b);
}

TEST(JoinTicket, ReadsWhatTheOwnerPrints) {
    JoinTicket t{node_id(1), node_id(2)};
    std::string text = join_ticket_to_text(t);
    // The prefix has 6 characters, and two 32-byte keys are 512 bits, which take 103 base32
    // characters of 5 bits.
    EXPECT_EQ(text.size(), 6u + 103u);
    EXPECT_EQ(join_ticket_parse(text), t);
    EXPECT_EQ(join_ticket_parse("  \n" + text + "\r\n\t"), t);
    EXPECT_EQ(join_ticket_parse("\u3000" + text + "\u00a0"), t);  // Unicode white space
    // Letter case does not matter, in the prefix or in the base32.
    EXPECT_EQ(join_ticket_parse(upper(text)), t);
    EXPECT_EQ(join_ticket_parse("QvJoIn" + text.substr(6)), t);
}

TEST(JoinTicket, Refusals) {
    std::string good = join_ticket_to_text({node_id(1), node_id(2)});
    // One byte less and one more than two 32-byte keys. Both begin with a valid network key, so
    // that the first key is not what gets them refused.
    Bytes b63(63, 0), b65(65, 0);
    const NodeId network = node_id(1);
    std::copy(network.begin(), network.end(), b63.begin());
    std::copy(network.begin(), network.end(), b65.begin());
    // Besides wrong lengths and prefixes, these cover keys that are no points, "=" padding, a
    // final "1", which is outside the base32 alphabet, and the prefix of the other ticket kind.
    const std::string cases[] = {
        "",
        "qvjoin",
        good.substr(0, 20) + " " + good.substr(20),  // a space inside the base32
        good.substr(1),
        "qvjoi" + good.substr(6),
        "qvjoin" + base32_encode(b63),
        "qvjoin" + base32_encode(b65),
        join_text(node_id(1), not_a_point()),
        join_text(not_a_point(), node_id(2)),
        good + "=",
        good.substr(0, good.size() - 1) + "1",
        "qvaccess" + good.substr(6),
    };
    for (const auto& c : cases) {
        auto r = join_ticket_parse(c);
        ASSERT_FALSE(r) << c;
        EXPECT_EQ(r.error().to_string(), "not a quorvanet join ticket");
    }
}

// A minimal router, with neither a relay nor direct addresses.
TicketRouter router(std::string name, std::uint8_t seed) {
    return TicketRouter{std::move(name), node_id(seed), std::nullopt, {}};
}

// The accepted baseline that other tests alter. One router has a relay and both an IPv4 and an
// IPv6 address, the other has none of these, so a round trip covers the optional parts both
// present and absent.
AccessTicket good_ticket() {
    AccessTicket t;
    t.network = node_id(1);
    t.ipv4 = IpPrefix::parse("100.64.0.2/24");
    auto r = router("gate-a", 40);
    r.relay = "https://relay.example.net:8443/";
    r.direct = {*SocketAddr::parse("192.0.2.1:7000"), *SocketAddr::parse("[2001:db8::1]:65535")};
    t.routers = {r, router("gate-b", 41)};
    return t;
}

// Gives "accepted" or the bare reason, and checks on the way that the full message is the fixed
// prefix plus that reason.
std::string reason(std::string_view text) {
    auto r = access_ticket_parse(text);
    if (r) return "accepted";
    EXPECT_EQ(r.error().to_string(), "not a quorvanet access ticket: " + r.error().reason);
    return r.error().reason;
}

// Relies on the printer writing tickets that break the rules, so that the parser is what refuses
// them.
std::string reason(const AccessTicket& t) { return reason(access_ticket_to_text(t)); }

TEST(AccessTicket, ReadsWhatTheOwnerPrints) {
    auto t = good_ticket();
    auto text = access_ticket_to_text(t);
    EXPECT_EQ(access_ticket_parse(text), t);
    EXPECT_EQ(access_ticket_parse(" " + upper(text) + "\n"), t);
    auto without = t;
    // The IPv4 address is optional and must read back as absent.
    without.ipv4.reset();
    EXPECT_EQ(access_ticket_parse(access_ticket_to_text(without)), without);
    // Bytes after the last router are ignored.
    Bytes body = access_ticket_body(t);
    body.insert(body.end(), {1, 2, 3});
    EXPECT_EQ(access_ticket_parse("qvaccess" + base32_encode(body)), t);
}

TEST(AccessTicket, LengthLimit) {
    // Pad with trailing bytes (ignored) to reach exact text sizes.
    Bytes body = access_ticket_body(good_ticket());
    auto text_of = [&](std::size_t size) {
        // The loop computes the text length in advance: 8 for the prefix plus the bits divided by
        // 5, rounded up. A body of 5115 bytes gives 8 + 8184 = 8192. One more byte adds one or two
        // characters, so not every size can be hit exactly, which is why the caller asserts it.
        Bytes b = body;
        while (8 + (b.size() * 8 + 4) / 5 < size) b.push_back(0);
        std::string t = "qvaccess" + base32_encode(b);
        return t;
    };
    std::string at_limit = text_of(8192);
    ASSERT_EQ(at_limit.size(), 8192u);
    EXPECT_EQ(reason(at_limit), "accepted");
    // Surrounding white space does not count towards the limit.
    EXPECT_EQ(reason("  " + at_limit + "  "), "accepted");
    EXPECT_EQ(reason(at_limit + "a"), "too long");
    EXPECT_EQ(reason(std::string(8193, '!')), "too long");  // before anything else
}

TEST(AccessTicket, BodyRefusals) {
    auto t = good_ticket();
    Bytes body = access_ticket_body(t);
    auto text = [](const Bytes& b) { return "qvaccess" + base32_encode(b); };
    EXPECT_EQ(reason("qvaccess"), "garbled");
    EXPECT_EQ(reason("qvaccess="), "garbled");
    EXPECT_EQ(reason("qvacces" + base32_encode(body)), "garbled");
    EXPECT_EQ(reason(""), "garbled");
    Bytes v2 = body;
    // The first byte is the version, and a wrong one has its own reason, distinct from a damaged
    // body.
    v2[0] = 2;
    EXPECT_EQ(reason(text(v2)), "another version");
    // Every cut of the body is too short somewhere.
    for (std::size_t n = 1; n < body.size(); ++n)
        EXPECT_EQ(reason(text(Bytes(body.begin(), body.begin() + n))), "garbled") << n;

    // The version byte and the 32-byte network key come first, so index 33 is the byte that says
    // whether an IPv4 address follows.
    const std::size_t option_at = 1 + 32;
    Bytes option2 = body;
    // Neither 0 for absent nor 1 for present.
    option2[option_at] = 2;
    EXPECT_EQ(reason(text(option2)), "garbled");
    Bytes len33 = body;
    // Four address bytes follow the presence byte, which puts the prefix length at option_at + 5.
    // An IPv4 prefix has at most 32 bits.
    len33[option_at + 5] = 33;
    EXPECT_EQ(reason(text(len33)), "garbled");

    // Writes a valid start (version 1, a network key, no IPv4 address, a count of one router) and
    // lets the caller write the router's bytes, including ones the ticket printer would not
    // produce.
    auto with_router = [&](auto&& write_router) {
        Bytes b;
        Encoder e(b);
        e.u8(1).array32(node_id(1)).presence(false).count(1);
        write_router(e);
        return text(b);
    };
    // The well-formed router comes first to show that the hand-written start is accepted; the
    // refusals after it then come from the one part that differs.
    EXPECT_EQ(reason(with_router(
                  [](Encoder& e) { e.string("a").array32(node_id(40)).presence(false).count(0); })),
              "accepted");
    EXPECT_EQ(reason(with_router(
                  [](Encoder& e) { e.string("a").array32(not_a_point()).presence(false).count(0); })),
              "garbled");
    // The byte 0xff never occurs in UTF-8, so the text is refused while decoding, before the DNS
    // label rule could give its own reason.
    EXPECT_EQ(reason(with_router(
                  [](Encoder& e) { e.string("\xff").array32(node_id(40)).presence(false).count(0); })),
              "garbled");
    EXPECT_EQ(
        reason(with_router([](Encoder& e) {
            // Address kind 2 is refused although plenty of bytes follow it.
            e.string("a").array32(node_id(40)).presence(false).count(1).index(2).raw(Bytes(16, 0)).varint(1);
        })),
        "garbled");
    // The highest port still reads, and the next case, 65536, no longer fits in 16 bits.
    EXPECT_EQ(reason(with_router([](Encoder& e) {
                  e.string("a")
                      .array32(node_id(40))
                      .presence(false)
                      .count(1)
                      .index(0)
                      .raw(Bytes(4, 0))
                      .varint(65535);
              })),
              "accepted");
    EXPECT_EQ(reason(with_router([](Encoder& e) {
                  e.string("a")
                      .array32(node_id(40))
                      .presence(false)
                      .count(1)
                      .index(0)
                      .raw(Bytes(4, 0))
                      .varint(65536);
              })),
              "garbled");
    // The relay's presence byte must be 0 or 1 as well.
    EXPECT_EQ(reason(with_router([](Encoder& e) { e.string("a").array32(node_id(40)).u8(2); })), "garbled");
    Bytes huge_count;
    // Ten 0xff bytes stand where the router count belongs, and must be refused as a count.
    Encoder(huge_count).u8(1).array32(node_id(1)).presence(false).raw(Bytes(10, 0xff));
    EXPECT_EQ(reason(text(huge_count)), "garbled");
}

TEST(AccessTicket, Checks) {
    // A null reason means the changed ticket must be accepted. The change is a plain function
    // pointer, so the lambdas cannot capture anything.
    struct Case {
        const char* what;
        void (*change)(AccessTicket&);
        const char* reason;
    };
    // Limits are tested on both sides where they have two: 16 and 17 routers, names of 63 and 64
    // characters, 8 and 9 direct addresses. In the /24 pool, .0, .1 and .255 are refused, while .2
    // and .254 are the first and last customer addresses.
    const Case cases[] = {
        {"network not a key", [](AccessTicket& t) { t.network = not_a_point(); },
         "the network is no owner's key"},
        {"routers' own address", [](AccessTicket& t) { t.ipv4 = IpPrefix::parse("100.64.0.1/24"); },
         "the IPv4 address is no customer's in its own pool"},
        {"last address", [](AccessTicket& t) { t.ipv4 = IpPrefix::parse("100.64.0.255/24"); },
         "the IPv4 address is no customer's in its own pool"},
        {"network address", [](AccessTicket& t) { t.ipv4 = IpPrefix::parse("100.64.0.0/24"); },
         "the IPv4 address is no customer's in its own pool"},
        {"public pool", [](AccessTicket& t) { t.ipv4 = IpPrefix::parse("8.8.8.2/24"); },
         "the IPv4 address is no customer's in its own pool"},
        {"first customer address", [](AccessTicket& t) { t.ipv4 = IpPrefix::parse("100.64.0.2/24"); },
         nullptr},
        {"last customer address", [](AccessTicket& t) { t.ipv4 = IpPrefix::parse("100.64.0.254/24"); },
         nullptr},
        {"no ipv4", [](AccessTicket& t) { t.ipv4.reset(); }, nullptr},
        {"no router", [](AccessTicket& t) { t.routers.clear(); }, "it names no router, or more than 16"},
        {"17 routers",
         [](AccessTicket& t) {
             t.routers.clear();
             // Names and ids all differ (r0 to r16, seeds 40 to 56), so the count is the one thing
             // wrong.
             for (int i = 0; i < 17; ++i) t.routers.push_back(router("r" + std::to_string(i), 40 + i));
         },
         "it names no router, or more than 16"},
        {"16 routers",
         [](AccessTicket& t) {
             t.routers.clear();
             for (int i = 0; i < 16; ++i) t.routers.push_back(router("r" + std::to_string(i), 40 + i));
         },
         nullptr},
        {"same id", [](AccessTicket& t) { t.routers[1].id = t.routers[0].id; }, "a router is named twice"},
        {"same name", [](AccessTicket& t) { t.routers[1].name = t.routers[0].name; },
         "a router is named twice"},
        {"upper case name", [](AccessTicket& t) { t.routers[1].name = "Gate"; },
         "a router's name is no DNS label"},
        {"leading hyphen", [](AccessTicket& t) { t.routers[1].name = "-gate"; },
         "a router's name is no DNS label"},
        {"trailing hyphen", [](AccessTicket& t) { t.routers[1].name = "gate-"; },
         "a router's name is no DNS label"},
        {"64 characters", [](AccessTicket& t) { t.routers[1].name = std::string(64, 'a'); },
         "a router's name is no DNS label"},
        {"63 characters", [](AccessTicket& t) { t.routers[1].name = std::string(63, 'a'); }, nullptr},
        {"empty name", [](AccessTicket& t) { t.routers[1].name = ""; }, "a router's name is no DNS label"},
        {"ftp relay", [](AccessTicket& t) { t.routers[1].relay = "ftp://relay.example.net/"; },
         "a router's relay is no HTTP(S) URL"},
        {"mailto relay", [](AccessTicket& t) { t.routers[1].relay = "mailto:ops@example.net"; },
         "a router's relay is no HTTP(S) URL"},
        {"relay not a URL", [](AccessTicket& t) { t.routers[1].relay = "relay.example.net"; },
         "a router's relay is no URL"},
        {"relay without host", [](AccessTicket& t) { t.routers[1].relay = "https://"; },
         "a router's relay is no URL"},
        {"relay with a space", [](AccessTicket& t) { t.routers[1].relay = "https://re lay/"; },
         "a router's relay is no URL"},
        {"relay bad port", [](AccessTicket& t) { t.routers[1].relay = "https://relay:99999/"; },
         "a router's relay is no URL"},
        {"http relay", [](AccessTicket& t) { t.routers[1].relay = "HTTP://10.0.0.1:80"; }, nullptr},
        {"ipv6 relay", [](AccessTicket& t) { t.routers[1].relay = "https://[2001:db8::1]/"; }, nullptr},
        {"9 direct", [](AccessTicket& t) { t.routers[1].direct.assign(9, *SocketAddr::parse("10.0.0.1:1")); },
         "a router has more than 8 direct addresses"},
        {"8 direct", [](AccessTicket& t) { t.routers[1].direct.assign(8, *SocketAddr::parse("10.0.0.1:1")); },
         nullptr},
        {"first failing router decides",
         [](AccessTicket& t) {
             // Both routers are faulty. The first one's relay is reported, not the second one's
             // name, so the checks run router by router and not rule by rule across all routers.
             t.routers[0].relay = "ftp://x/";
             t.routers[1].name = "BAD";
         },
         "a router's relay is no HTTP(S) URL"},
    };
    for (const auto& c : cases) {
        auto t = good_ticket();
        c.change(t);
        EXPECT_EQ(reason(t), c.reason ? c.reason : "accepted") << c.what;
        if (!c.reason) {
            EXPECT_EQ(access_ticket_parse(access_ticket_to_text(t)), t) << c.what;
        }
    }
}

}  // namespace
}  // namespace qv::control
