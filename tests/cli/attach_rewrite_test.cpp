// The attach rewrite on a member's and an attached device's configuration: what it takes out,
// what it keeps byte for byte, and the new [access] read back by the daemon's TOML library.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "cli/attach_rewrite.hpp"
#include "cli/support/toml_oracle.hpp"

namespace qv::cli {
namespace {

// Ids made here share their first byte and differ from the second on, so filled(1) and filled(2)
// are still unequal as whole ids.
control::NetworkId filled(std::uint8_t b) {
    control::NetworkId id;
    id.fill(b);
    id[0] = 0xab;  // a letter first, so a case change shows
    return id;
}

// The two routers differ on purpose of coverage: r1 has a relay and both an IPv4 and an IPv6
// address, r2 only a name and an id, so optional keys are seen both present and absent. Tests edit
// copies by position, so r1 must stay first and r2 last.
control::AccessTicket office_ticket() {
    control::AccessTicket t;
    t.network = filled(1);
    t.ipv4 = IpPrefix::parse("100.64.3.7/22");
    control::TicketRouter r1;
    r1.name = "r1";
    r1.id = filled(2);
    r1.relay = "https://relay.example.net/";
    r1.direct = {*SocketAddr::parse("192.0.2.1:7842"), *SocketAddr::parse("[2001:db8::1]:7842")};
    control::TicketRouter r2;
    r2.name = "r2";
    r2.id = filled(3);
    t.routers = {r1, r2};
    return t;
}

// A member of its own network with comments everywhere.
const std::string kMember = R"(# office laptop, a member
# the chain it joins with
chain = "/var/lib/quorvanet/chain"
name = "laptop"

[dns]
# the lab's resolver
servers = ["192.0.2.53"]  # no link DNS yet

# everything through gw
[[route]]
prefix = "0.0.0.0/0"
via = "gw"

[[route]]
prefix = "::/0"
via = "gw"

# how to reach gw
[[hint]]
name = "gw"
direct = ["192.0.2.1:7842"]

# for every node
[[hint]]
name = "*"
relay = "https://relay.example.net/"

[forwarding]
enabled = false

# the end
)";

// kMember without chain, [[route]] and the member hint: the comments of what stays, as written.
const std::string kMemberKept = R"(# office laptop, a member
# the chain it joins with
name = "laptop"

[dns]
# the lab's resolver
servers = ["192.0.2.53"]  # no link DNS yet

# for every node
[[hint]]
name = "*"
relay = "https://relay.example.net/"

[forwarding]
enabled = false

# the end)";

// The text before the appended [access] section, which must end the file.
std::string before_access(const std::string& text) {
    // The match starts at the newline that ends the last kept line, so the returned text has no
    // final newline; expected texts are written without one. The last match is taken because the
    // new section is appended at the end.
    const auto at = text.rfind("\n\n[access]\n");
    // This sentence equals no expected text, so a missing section shows up in the failed
    // comparison. A file that begins with [access] also lands here, as no blank line precedes it.
    if (at == std::string::npos) return "(no [access] after a blank line)";
    return text.substr(0, at);
}

TEST(AttachRewrite, AMemberBecomesADevice) {
    const auto ticket = office_ticket();
    auto r = attach_rewrite_config(kMember, ticket, std::nullopt);
    ASSERT_TRUE(r) << r.error().joined();
    // The list has a fixed order and counts tables: kMember has two hints, but the one named \"*\"
    // serves every node and stays, so only one is reported.
    EXPECT_EQ(r->removed, (std::vector<std::string>{"chain", "2 [[route]]", "1 [[hint]]"}));
    EXPECT_EQ(before_access(r->text), kMemberKept);
    EXPECT_TRUE(r->text.ends_with("\n"));

    auto tree = testing::oracle_parse(r->text);
    ASSERT_TRUE(tree) << r->text;
    EXPECT_EQ(testing::canonical(*(*tree)["access"].as_table()),
              testing::canonical(testing::ticket_access(ticket, std::nullopt, std::nullopt)));
    // Everything but [access] is the member's file less what was taken out.
    auto want = testing::oracle_parse(kMemberKept);
    ASSERT_TRUE(want);
    // With [access] checked on its own above, erasing it lets the rest of the tree be compared
    // whole, which would catch a key that slid into another table when its neighbours were cut.
    tree->erase("access");
    EXPECT_EQ(testing::canonical(*tree), testing::canonical(*want));
}

TEST(AttachRewrite, ASecondAttachKeepsWhatStillHolds) {
    const auto first = office_ticket();
    const std::string network = to_hex(first.network);
    // The old section pins r2 but lists only r1, so a kept pin shows that the new ticket's routers
    // decide, not the old list. It also stands before [dns], so the test sees the section move to
    // the end.
    auto attached = [&](std::string_view net) {
        return fmt::format(
            "# attached to the office\n[access]\nnetwork = \"{}\"\npin = \"r2\"\nregistrar = \"https://reg.example.net/\"\n"
            "\n# the first router\n[[access.router]]\nname = \"r1\"\nid = \"{}\"\n\n[dns]\nservers = []\n",
            net, to_hex(first.routers[0].id));
    };
    // Drops r2, the router the old text pins.
    auto only_r1 = first;
    only_r1.routers.pop_back();
    // Another network with the same router names: the pin can stay while the registrar goes.
    auto other = first;
    other.network = filled(9);
    other.ipv4.reset();
    std::string upper = network;
    // The id starts with 0xab, so the capitals really change the text. The cast to unsigned char
    // is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::string text;
        control::AccessTicket ticket;
        // option is the registrar handed to the rewrite; pin and registrar are what the new
        // section must hold, nullopt meaning no such key.
        std::optional<std::string> option, pin, registrar;
    };
    // Two rules are crossed here. The pin stays if the new ticket lists a router of that name,
    // whatever the network. The registrar is the option if one is given, even an empty one;
    // otherwise the old value stays only where the network's text is unchanged.
    const Case cases[] = {
        {"same network, pinned router listed", attached(network), first, std::nullopt, "r2",
         "https://reg.example.net/"},
        {"the pinned router is no longer listed", attached(network), only_r1, std::nullopt, std::nullopt,
         "https://reg.example.net/"},
        {"another network drops the registrar", attached(network), other, std::nullopt, "r2", std::nullopt},
        {"another network with --registrar", attached(network), other, "https://new.example.net/", "r2",
         "https://new.example.net/"},
        {"an empty --registrar is written", attached(network), first, "", "r2", ""},
        {"a network in capitals is another text", attached(upper), first, std::nullopt, "r2", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = attach_rewrite_config(c.text, c.ticket, c.option);
        ASSERT_TRUE(r) << c.what << ": " << r.error().joined();
        // Replacing an old [access] is not reported as something taken out.
        EXPECT_TRUE(r->removed.empty()) << c.what;
        // The comments above the old section and its router stay; the rest as written, the
        // blank line above [dns] included.
        EXPECT_EQ(before_access(r->text),
                  "\n[dns]\nservers = []\n\n# attached to the office\n\n# the first router")
            << c.what;
        auto tree = testing::oracle_parse(r->text);
        ASSERT_TRUE(tree) << c.what << "\n" << r->text;
        EXPECT_EQ(testing::canonical(*(*tree)["access"].as_table()),
                  testing::canonical(testing::ticket_access(c.ticket, c.pin, c.registrar)))
            << c.what;
    }
}

// Each setting that belongs to a member or a router must stop the rewrite with its own message,
// compared in full because the user reads it.
TEST(AttachRewrite, MemberOnlySettingsRefuse) {
    const std::string router =
        "this node is a router ([access] serve): it serves access, and attaches to no other router";
    const std::string forwarder =
        "this node carries traffic for others ([forwarding]): a member's work, which a device does not do. "
        "Take [forwarding] out first, if this computer is to be a device";
    const std::string resolver =
        "this node answers its network's DNS ([resolver]), a member's work: take [resolver] out first, if "
        "this computer is to be a device";
    const std::string proxy =
        "this node runs in proxy mode ([socks], or [interface] enabled = false): a device attaches with its "
        "TUN gate, and customers have no SOCKS gate yet (ADR 0034). Where Kelvora can run for the whole "
        "computer (as administrator), install it so; or stay in your network";
    const std::string vrf =
        "this node's TUN gate is in a VRF ([interface] vrf): a device's default routes are the host's. "
        "Take vrf out first";
    // Some keys refuse by being there at all: serve = false, serve = 1, an empty [resolver] and
    // vrf = 0 all do. Others depend on the value, as enabled does in [forwarding] and [interface].
    // The order of checks is router, forwarder, resolver, proxy, vrf; the last case lists its
    // settings in the reverse order and still gets the router's message.
    const std::pair<std::string, std::string> cases[] = {
        {"[access]\nserve = true\n", router},
        {"[access]\nserve = false\n", router},
        {"access = { serve = 1 }\n", router},
        {"[forwarding]\nupstream = \"uplink\"\n", forwarder},
        {"forwarding = { enabled = true }\n", forwarder},
        {"forwarding.enabled = true\n", forwarder},
        {"[resolver]\n", resolver},
        {"resolver = 1\n[socks]\nlisten = \"127.0.0.1:1080\"\n", resolver},
        {"[socks]\nlisten = \"127.0.0.1:1080\"\n", proxy},
        {"socks = { listen = \"127.0.0.1:1080\" }\n", proxy},
        {"[interface]\nenabled = false\n", proxy},
        {"[interface]\nvrf = 0\n", vrf},
        {"interface = { vrf = 7 }\n", vrf},
        // Several: the first of the list, whatever the file's order.
        {"[interface]\nvrf = 3\nenabled = false\n[resolver]\n[forwarding]\nupstream = \"uplink\"\n[access]\nserve = true\n",
         router},
    };
    for (const auto& [text, message] : cases) {
        auto r = attach_rewrite_config(text, office_ticket(), std::nullopt);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().joined(), message) << text;
        // A refusal is a single message with no context in front, unlike a parse error, which has
        // \"the configuration\" before it.
        EXPECT_EQ(r.error().chain().size(), 1u) << text;
    }
}

TEST(AttachRewrite, SettingsThatAreNoMembersWorkPassAndStay) {
    // Only real booleans count: the strings \"false\" and \"true\" do not trigger the proxy or
    // forwarding refusal. Likewise serve inside an array of tables is not the [access] table's
    // serve.
    for (const char* text : {
             "[forwarding]\nenabled = false\n",
             "[interface]\nenabled = true\n",
             "[interface]\nenabled = \"false\"\n",
             "[forwarding]\nenabled = \"true\"\n",
             "[[access]]\nserve = true\n",
         }) {
        auto r = attach_rewrite_config(text, office_ticket(), std::nullopt);
        ASSERT_TRUE(r) << text << ": " << r.error().joined();
        if (std::string_view(text).starts_with("[[access]]")) continue;  // an array of tables goes whole
        // before_access cuts the final newline, so it is put back before comparing with the whole
        // input.
        EXPECT_EQ(before_access(r->text) + "\n", text);
    }
}

TEST(AttachRewrite, WhatIsTakenOutIsCounted) {
    const std::string route = "[[route]]\nprefix = \"10.0.0.0/8\"\nvia = \"b\"\n";
    struct Case {
        std::string text;
        std::vector<std::string> removed;
        std::string kept;  // the text before the new [access]
    };
    // Every form of route is removed: an array counts its elements, any other value counts as one.
    // A hint stays only if its name is exactly the string \"*\"; a missing name, the number 1 and
    // \"* \" with a space all go. A hint that is no array is left alone, unlike route. Blank lines
    // at the end of the file are dropped, those between comments stay.
    const Case cases[] = {
        {route + route + route, {"3 [[route]]"}, ""},
        {"route = [{ prefix = \"10.0.0.0/8\", via = \"b\" }]\na = 1\n", {"1 [[route]]"}, "a = 1"},
        {"route = \"x\"\n", {"1 [[route]]"}, ""},
        {"chain = 1\n", {"chain"}, ""},
        {"[[hint]]\nname = \"a\"\n[[hint]]\nname = \"*\"\n[[hint]]\nname = \"b\"\n",
         {"2 [[hint]]"},
         "[[hint]]\nname = \"*\""},
        {"[[hint]]\nname = \"*\"\n# two\n[[hint]]\nname = \"*\"\n",
         {},
         "[[hint]]\nname = \"*\"\n# two\n[[hint]]\nname = \"*\""},
        {"[[hint]]\nrelay = \"https://r.example/\"\n[[hint]]\nname = 1\n[[hint]]\nname = \"* \"\n",
         {"3 [[hint]]"},
         ""},
        {"hint = \"x\"\n", {}, "hint = \"x\""},
        {"", {}, ""},
        {" \n\n", {}, ""},
        {"a = 1\n# one\n\n# two\n\n\n", {}, "a = 1\n# one\n\n# two"},
    };
    for (const Case& c : cases) {
        auto r = attach_rewrite_config(c.text, office_ticket(), std::nullopt);
        ASSERT_TRUE(r) << c.text << ": " << r.error().joined();
        EXPECT_EQ(r->removed, c.removed) << c.text;
        // With nothing kept, the file must begin with the section itself, with no blank line above
        // it, so before_access could not find it.
        if (c.kept.empty()) {
            EXPECT_TRUE(r->text.starts_with("[access]\n")) << c.text << "\n" << r->text;
        } else {
            EXPECT_EQ(before_access(r->text), c.kept) << c.text;
        }
        auto tree = testing::oracle_parse(r->text);
        ASSERT_TRUE(tree) << r->text;
        EXPECT_FALSE(tree->contains("chain"));
        EXPECT_FALSE(tree->contains("route"));
    }
}

TEST(AttachRewrite, TheNewSectionCarriesTheTicketAsItIs) {
    auto ticket = office_ticket();
    ticket.ipv4.reset();
    // The quote inside the name has to be escaped in the TOML string, or the text would not parse
    // back.
    ticket.routers[0].name = "r\"1";  // no DNS label, but the rewrite writes what it is given
    ticket.routers[1].direct = {*SocketAddr::parse("[fe80::1%3]:7842")};
    // The C++ literal holds one backslash and a b. Written out unescaped, TOML would read that
    // pair as a backspace, so the comparison below fails if the escaping is lost.
    auto r = attach_rewrite_config("", ticket, "https://reg.example.net/?a=\\b");
    ASSERT_TRUE(r) << r.error().joined();
    auto tree = testing::oracle_parse(r->text);
    ASSERT_TRUE(tree) << r->text;
    EXPECT_EQ(testing::canonical(*tree),
              testing::canonical(
                  toml::table{{"access", testing::ticket_access(ticket, std::nullopt,
                                                                "https://reg.example.net/?a=\\b")}}));
    // Absent values must leave no key at all, not an empty one: the ticket's ipv4 was reset, and
    // r2 never had a relay.
    EXPECT_FALSE((*tree)["access"]["ipv4"]);
    EXPECT_FALSE((*tree)["access"]["router"][1]["relay"]);
}

TEST(AttachRewrite, AgreesWithTheLibraryOnTheCorpus) {
    auto ticket = office_ticket();
    std::size_t rewritten = 0;
    // Each text is rewritten and also run through attached_tree, which gives either the expected
    // tree or the kind of refusal; the two results must agree. Texts the library cannot parse are
    // skipped, as there is no tree to compare with.
    for (const std::string& text : testing::configuration_corpus()) {
        auto tree = testing::oracle_parse(text);
        if (!tree) continue;
        // No option and an empty option are different inputs: the second is a registrar that was
        // given.
        for (const std::optional<std::string>& option :
             {std::optional<std::string>(), std::optional<std::string>("")}) {
            SCOPED_TRACE(text.substr(0, 300));
            auto want = testing::attached_tree(*tree, ticket, option);
            auto r = attach_rewrite_config(text, ticket, option);
            // The library accepted this text but toml_parse did not, so the rewrite must fail too,
            // before any refusal is considered.
            if (!toml_parse(text)) {  // past the daemon's bounds: the editor's tests judge those
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().chain().front(), "the configuration");
                continue;
            }
            if (const auto* refusal = std::get_if<std::string>(&want)) {
                ASSERT_FALSE(r) << "want the " << *refusal << " refusal";
                EXPECT_EQ(testing::refusal_kind(r.error().joined()), *refusal) << r.error().joined();
                continue;
            }
            ASSERT_TRUE(r) << r.error().joined();
            auto got = testing::oracle_parse(r->text);
            ASSERT_TRUE(got) << r->text;
            EXPECT_EQ(testing::canonical(*got), testing::canonical(std::get<toml::table>(want)));
            ++rewritten;
        }
    }
    // Guards against a corpus that is all skipped or refused. A text counts at most twice, once
    // per option, so ten texts reach only 20 and at least eleven must be rewritten.
    EXPECT_GT(rewritten, 20u);
}

TEST(AttachRewrite, TextThatIsNoTomlIsTheConfigurationsError) {
    auto r = attach_rewrite_config("chain = \n", office_ticket(), std::nullopt);
    ASSERT_FALSE(r);
    // Two links: the context, then the parser's own message with its line and column. The column
    // is left open, so the check does not depend on where the parser stops.
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain().front(), "the configuration");
    EXPECT_TRUE(r.error().joined().starts_with("the configuration: line 1, column ")) << r.error().joined();
}

}  // namespace
}  // namespace qv::cli
