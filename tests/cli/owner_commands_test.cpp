/*
 * Runs the owner's network commands on a store named "home" and compares what they print, what
 * they save in its chain file and what a fake daemon ends up holding. A command gets an
 * OwnerContext, signs a block into the owner's copy of the chain and then offers the chain to the
 * daemon, if one is given and is not in another network. create() has to come first, since the
 * other commands work on the store it makes. The genesis has height 0 and an accepted change adds
 * one, so the heights in the expected texts follow from counting the changes before them.
 */
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "cli/owner/blocks.hpp"
#include "cli/owner/commands.hpp"
#include "cli/owner/store.hpp"
#include "cli/owner/text.hpp"
#include "cli/support/owner_fixture.hpp"
#include "control/addressing.hpp"
#include "control/prefix_set.hpp"
#include "control/ticket.hpp"

namespace qv::cli {
namespace {

using namespace test;

// Contexts from offline() and with() point at the same out_, so the text of successive commands
// piles up there. A test that compares whole texts must replace out_ after its preparations;
// create() and add() already do so for their own output.
class CommandsTest : public OwnerDir {
protected:
    // The null pointer stands for a daemon that cannot be reached, so commands run on the files
    // alone.
    OwnerContext offline() { return OwnerContext{dir_, nullptr, false, &out_}; }
    // The context keeps a pointer to the daemon, which therefore has to outlive the command. force
    // is what the command line calls --force.
    OwnerContext with(FakeOwnerDaemon& d, bool force = false) { return OwnerContext{dir_, &d, force, &out_}; }

    // A network "home" with pool 10.7.0.0/24; its id is returned.
    control::NetworkId create(std::optional<IpPrefix> pool = P("10.7.0.0/24")) {
        auto r = network_create(offline(), "home", pool);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do
        // not compile in a function that returns one.
        EXPECT_TRUE(r) << r.error().joined();
        out_ = OwnerOutput();
        return r->blocks.at(0).block.network;
    }
    // Raises the height by one. Without an Ipv4Choice the node gets no IPv4 address. A failed
    // ASSERT leaves only this helper; the calling test runs on.
    void add(const std::string& name, const control::NodeId& id,
             std::optional<Ipv4Choice> ipv4 = std::nullopt) {
        auto r = network_add(offline(), "home", name, to_hex(id), ipv4, {});
        ASSERT_TRUE(r) << r.error().joined();
        out_ = OwnerOutput();
    }
    // Reads the file anew at each call, so tests see what was saved and not what a command kept in
    // memory. The text must also pass the chain reader's checks to give a chain.
    control::Chain chain_file() {
        auto c = control::chain_from_text<control::Definition>(slurp(dir_ / "home" / "chain"));
        EXPECT_TRUE(c);
        return *c;
    }
    std::string chain_path() { return (dir_ / "home" / "chain").string(); }
    // The note printed when a block was saved but no daemon took it. It ends in a newline, so
    // tests can join it with the notes before and after it.
    std::string offline_note(std::uint64_t h) {
        return fmt::format(
            "height {} is in {}; give it to a member: its `chain` setting and a reload, or `quorvanet network "
            "publish` there\n",
            h, chain_path());
    }

    // Replaced by assignment and never moved elsewhere, so the pointer in an existing context
    // stays good.
    OwnerOutput out_;
};

TEST_F(CommandsTest, CreatePrintsTheIdAloneAndMakesTheStore) {
    auto r = network_create(offline(), "home", std::nullopt);
    ASSERT_TRUE(r) << r.error().joined();
    const auto& id = r->blocks.at(0).block.network;
    // Items hold just the ID and a newline, so a script can capture it; the explanations go to the
    // notes.
    EXPECT_EQ(out_.items(), control::network_id_to_text(id) + "\n");
    EXPECT_EQ(out_.notes(),
              fmt::format("created network home in {}\nowner.key is the network's identity: whoever "
                          "holds it decides who belongs\n",
                          (dir_ / "home").string()));
    // Mode 0600 lets only the file's owner read or write the key, which is the network's identity.
    EXPECT_EQ(mode_of(dir_ / "home" / "owner.key"), 0600u);
    EXPECT_TRUE(fs::exists(dir_ / "home" / "owner.lock"));
    EXPECT_EQ(chain_file().network(), id);
}

TEST_F(CommandsTest, CreateAsksNoDaemon) {
    FakeOwnerDaemon d = FakeOwnerDaemon::in_no_network(new_node_id());
    // Even a daemon with no status to give must not stop a creation. The sum of the two counters
    // is zero only if both are.
    d.status_value.reset();
    ASSERT_TRUE(network_create(with(d), "home", std::nullopt));
    EXPECT_EQ(d.chain_requests + d.publish_requests, 0);
}

TEST_F(CommandsTest, EveryChangeIsOneOwnerSignedBlockTheChainReaderTakes) {
    create();
    // What a member holds before each change; it must take each new block as the next one.
    control::Chain member = chain_file();
    auto laptop = new_node_id(), gw = new_node_id(), device = new_node_id();
    std::string set_file = (root_ / "office.txt").string();
    spit(set_file, "10.1.0.0/16\n192.168.0.0/24\n");
    // Kept as closures so that each runs when the loop reaches it, on the chain the earlier ones
    // left. The order matters: gw must exist before it gets routes, its exit routes make it the
    // router for the customer's ticket, and the customer pool must be there before an automatic
    // customer address. The removals undo earlier steps.
    std::vector<std::function<Result<OwnerSigned>()>> changes = {
        [&] { return network_add(offline(), "home", "laptop", to_hex(laptop), Ipv4Choice::automatic(), {}); },
        [&] { return network_add(offline(), "home", "gw", to_hex(gw), std::nullopt, {"router"}); },
        [&] { return network_routes(offline(), "home", "gw", {}, true, {}, {}); },
        [&] { return network_set(offline(), "home", "office", fs::path(set_file)); },
        [&] { return network_customer_pool(offline(), "home", P("100.64.0.0/24")); },
        [&] {
            return network_customer_add(offline(), "home", to_hex(device), Ipv4Choice::automatic(), {}, {});
        },
        [&] { return network_customer_remove(offline(), "home", to_hex(device)); },
        [&] { return network_set(offline(), "home", "office", std::nullopt); },
        [&] { return network_remove(offline(), "home", "laptop"); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto r = changes[i]();
        ASSERT_TRUE(r) << "change " << i << ": " << r.error().joined();
        control::Chain now = chain_file();
        // member is brought up at the end of each pass, so a command that signed two blocks, or
        // none, would show here at once.
        ASSERT_EQ(now.height(), member.height() + 1) << "change " << i;
        ASSERT_EQ(r->blocks.size(), 1u);
        EXPECT_EQ(r->blocks[0], now.blocks().back());
        EXPECT_EQ(r->blocks[0].block.signer, now.network());
        // Reads the block back from its bytes alone, as another node would get it, and merges that
        // reading instead of the object the command returned.
        auto read = control::read_signed_block(r->blocks[0].record);
        ASSERT_TRUE(read) << read.error().to_string();
        auto merged = member.merge_blocks({*read});
        ASSERT_TRUE(merged) << control::to_string(merged.error());
        // Extended means the block followed directly on the member's head. The state comparison
        // below then shows that applying blocks one at a time gives the same state as loading the
        // whole file.
        EXPECT_TRUE(std::holds_alternative<control::merge::Extended>(*merged)) << "change " << i;
        EXPECT_EQ(member.state(), now.state()) << "change " << i;
    }
}

TEST_F(CommandsTest, AddOfflineWithAutoPrintsTheAddressAndTheFileToGive) {
    create();
    auto id = new_node_id();
    auto r = network_add(offline(), "home", "laptop", to_hex(id), Ipv4Choice::automatic(), {"dev"});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_FALSE(r->published);
    EXPECT_EQ(out_.items(), "");
    EXPECT_EQ(out_.notes(),
              "laptop added (10.7.0.1) at height 1\n" + offline_note(1) +
                  "no ticket: the local daemon is not in this network or does not hold this block. "
                  "Give laptop the chain file instead, or publish it on a member\n");
    const control::Chain chain = chain_file();
    const auto& node = chain.state().nodes.at(0);
    EXPECT_EQ(node.ipv4, A("10.7.0.1"));
    EXPECT_EQ(node.tags, std::vector<std::string>{"dev"});
}

TEST_F(CommandsTest, AddRefusesWhatItCannotRead) {
    create();
    // Leaving out the ID means the local daemon's own node, which nobody can tell when there is no
    // daemon.
    auto no_id = network_add(offline(), "home", "laptop", std::nullopt, std::nullopt, {});
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().joined(), "give the node's ID (the local daemon is not reachable)");
    auto bad = network_add(offline(), "home", "laptop", "abc", std::nullopt, {});
    ASSERT_FALSE(bad);
    // front() is the outermost message of the error chain; joined() would also bring in the reason
    // under it.
    EXPECT_EQ(bad.error().chain().front(), "bad node ID abc");
    // The base32 form of a node id, in either case, is the same node.
    auto id = new_node_id();
    std::string b32 = base32_encode(id);
    for (auto& c : b32) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ok = network_add(offline(), "home", "laptop", b32, std::nullopt, {});
    ASSERT_TRUE(ok) << ok.error().joined();
    EXPECT_EQ(chain_file().state().nodes.at(0).id, id);
    // Height 1 after three attempts: the two refused ones signed nothing.
    EXPECT_EQ(chain_file().height(), 1u);
}

TEST_F(CommandsTest, AddingTheLocalNodeHandsItTheChainToJoinWith) {
    create();
    auto self = new_node_id();
    FakeOwnerDaemon d = FakeOwnerDaemon::in_no_network(self);
    d.joined_name = "laptop";
    // No ID is given, so the command takes it from the daemon. That daemon is in no network, and
    // handing it the chain is what makes it join; hence no ticket is printed.
    auto r = network_add(with(d), "home", "laptop", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_TRUE(r->published);
    EXPECT_EQ(out_.notes(), "laptop added (IPv6 only) at height 1\nthis node joined the network as laptop\n");
    EXPECT_EQ(out_.items(), "");
    // The fake held no chain before, so this one came from the publish.
    ASSERT_TRUE(d.held);
    EXPECT_EQ(d.held->state().nodes.at(0).id, self);
}

TEST_F(CommandsTest, AddingTheLocalNodeToANetworkWithMembersSaysWhoMustAdmitIt) {
    create();
    // With gw already at height 1 there are other members, and they do not yet hold the block that
    // admits laptop. That adds the last note, which is absent when the local node is the first one
    // added.
    add("gw", new_node_id());
    FakeOwnerDaemon d = FakeOwnerDaemon::in_no_network(new_node_id());
    d.joined_name = "laptop";
    ASSERT_TRUE(network_add(with(d), "home", "laptop", std::nullopt, std::nullopt, {}));
    EXPECT_EQ(
        out_.notes(),
        "laptop added (IPv6 only) at height 2\nthis node joined the network as laptop\n"
        "the members admit laptop once one of them has height 2: run `quorvanet network publish home` on a "
        "member, or give it the chain file\n");
    EXPECT_EQ(out_.items(), "");
}

TEST_F(CommandsTest, AddingAnotherNodeOnAMemberPrintsAJoinTicketNamingThisNode) {
    create();
    auto self = new_node_id();
    add("gw", self);
    // The daemon starts with the chain at height 1, where it is itself the member gw, so it can
    // take the new block and be the contact in the ticket.
    FakeOwnerDaemon d = FakeOwnerDaemon::member_of(chain_file(), self);
    auto r = network_add(with(d), "home", "laptop", to_hex(new_node_id()), std::nullopt, {});
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(out_.notes(),
              "laptop added (IPv6 only) at height 2\nheight 2 is in effect here and spreading\n"
              "on laptop: sudo quorvanet join <ticket>\n");
    std::string ticket = out_.items();
    // 109 characters of ticket and the newline that pop_back() removes.
    ASSERT_EQ(ticket.size(), 110u);
    ticket.pop_back();
    auto parsed = control::join_ticket_parse(ticket);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->contact, self);
    EXPECT_EQ(parsed->network, chain_file().network());
    // The daemon moved from height 1 to 2, so the chain was really handed over and not just
    // reported.
    EXPECT_EQ(d.held->height(), 2u);
}

TEST_F(CommandsTest, RoutesTexts) {
    create();
    add("gw", new_node_id());
    auto exit = network_routes(offline(), "home", "gw", {P("10.1.0.0/16")}, true, {}, {});
    ASSERT_TRUE(exit) << exit.error().joined();
    EXPECT_EQ(out_.lines().at(0).text, "gw may carry exit,10.1.0.0/16 from height 2\n");
    EXPECT_EQ(chain_file().state().nodes.at(0).routes,
              (std::vector<IpPrefix>{P("10.1.0.0/16"), P("0.0.0.0/0"), P("::/0")}));
    out_ = OwnerOutput();
    auto left = network_routes(offline(), "home", "gw", {}, true, {},
                               {control::Destination::prefix(P("192.168.0.0/16"))});
    ASSERT_TRUE(left) << left.error().joined();
    EXPECT_EQ(out_.lines().at(0).text, "gw may carry exit (not 192.168.0.0/16) from height 3\n");
    out_ = OwnerOutput();
    // With neither prefixes nor exit the replacement is an empty list, which is how routes are
    // taken away.
    ASSERT_TRUE(network_routes(offline(), "home", "gw", {}, false, {}, {}));
    EXPECT_EQ(out_.lines().at(0).text, "gw holds no routes from height 4\n");
}

TEST_F(CommandsTest, SetPrintsTheHashOfItsFileAndItsRemoval) {
    create();
    const fs::path file = root_ / "office.txt";
    // A comment line, prefixes out of order and a duplicate: of the three prefix lines two count,
    // as the note says.
    spit(file, "# office\n192.168.0.0/24\n10.1.0.0/16\n10.1.0.0/16\n");
    auto r = network_set(offline(), "home", "office", file);
    ASSERT_TRUE(r) << r.error().joined();
    auto parsed = control::prefix_set_parse(slurp(file));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(out_.lines().at(0).text, fmt::format("set office is {} (2 prefixes) from height 1\n",
                                                   control::hash_to_hex(parsed->hash)));
    // The chain records the hash of the set, not its prefixes, so the file's contents have to
    // reach the nodes some other way.
    EXPECT_EQ(chain_file().state().sets.at("office"), parsed->hash);
    out_ = OwnerOutput();
    ASSERT_TRUE(network_set(offline(), "home", "office", std::nullopt));
    EXPECT_EQ(out_.lines().at(0).text, "set office is gone from height 2\n");

    // Needs just the file, no store and no signing, and must agree with the hash a signed set
    // would get. It works here although the set is already gone from the network.
    auto hash = set_hash_of_file(file);
    ASSERT_TRUE(hash) << hash.error().joined();
    EXPECT_EQ(*hash, control::hash_to_hex(parsed->hash));

    spit(file, "10.1.2.3/16\n");
    auto bad = network_set(offline(), "home", "office", file);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain().front(), "the set in " + file.string());
    EXPECT_EQ(set_hash_of_file(file).error().chain().front(), "the set in " + file.string());
    auto missing = network_set(offline(), "home", "office", root_ / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().front(), "reading " + (root_ / "absent").string());
    // The set and its removal make 2; neither the malformed nor the missing file led to a block.
    EXPECT_EQ(chain_file().height(), 2u);
}

TEST_F(CommandsTest, CustomerAddPrintsAddressesAndATicketTheDeviceReads) {
    create();
    auto gw = new_node_id();
    add("gw", gw);
    ASSERT_TRUE(network_routes(offline(), "home", "gw", {}, true, {}, {}));
    ASSERT_TRUE(network_customer_pool(offline(), "home", P("100.64.0.0/24")));
    // Offline, the routes command left two lines, its own and the note about the file, so the
    // pool's line has index 2.
    EXPECT_EQ(
        out_.lines().at(2).text,
        "customers' IPv4 addresses come from 100.64.0.0/24 from height 3; the routers' own is 100.64.0.1\n");
    out_ = OwnerOutput();
    auto device = new_node_id();
    auto r = network_customer_add(offline(), "home", to_hex(device), Ipv4Choice::automatic(), {},
                                  {"gw=https://relay.example.net", "gw=[fd00::1]:443",
                                   "gw=http://relay2.example.net"});
    ASSERT_TRUE(r) << r.error().joined();
    const auto net = chain_file().network();
    // A customer's overlay address is the member address for the same ID with another subnet:
    // bytes 6 and 7 are 0 and 1, and the last eight bytes are equal. The checks below go through
    // these parts.
    IpAddr v6 = customer_overlay_v6_address(net, device);
    auto member_v6 = control::overlay_member_v6_address(net, device).v6_bytes();
    EXPECT_EQ(v6.v6_bytes()[6], 0);
    EXPECT_EQ(v6.v6_bytes()[7], 1);
    EXPECT_TRUE(std::equal(member_v6.begin() + 8, member_v6.end(), v6.v6_bytes().begin() + 8));
    std::vector<std::string> items;
    for (const auto& l : out_.lines())
        if (l.channel == OwnerChannel::item) items.push_back(l.text);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "100.64.0.2\n");
    EXPECT_EQ(items[1], v6.to_string() + "\n");
    // The customer is named by the first five bytes of its ID, ten hex digits.
    EXPECT_EQ(out_.notes(),
              fmt::format("customer {} added at height 4\n", to_hex(ByteView(device.data(), 5))) +
                  offline_note(4) + "on the device: sudo quorvanet attach <ticket>\n");
    auto ticket = control::access_ticket_parse(items[2]);
    ASSERT_TRUE(ticket) << ticket.error().to_string();
    EXPECT_EQ(ticket->network, net);
    // The ticket carries the address with the pool's length, /24, and not as a single host.
    EXPECT_EQ(ticket->ipv4, P("100.64.0.2/24"));
    ASSERT_EQ(ticket->routers.size(), 1u);
    EXPECT_EQ(ticket->routers[0].name, "gw");
    EXPECT_EQ(ticket->routers[0].id, gw);
    EXPECT_EQ(ticket->routers[0].relay, "http://relay2.example.net");
    EXPECT_EQ(ticket->routers[0].direct, std::vector<SocketAddr>{*SocketAddr::parse("[fd00::1]:443")});
}

TEST_F(CommandsTest, CustomerAddRefusesRoutersAndHintsItCannotUse) {
    create();
    add("gw", new_node_id());
    add("db", new_node_id());
    auto id = to_hex(new_node_id());
    struct Case {
        std::vector<std::string> routers, hints;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{},
         {},
         "no member holds a default route, to be a router for the ticket: name them with              --router"},
        {{"web"}, {}, "--router web: no such member"},
        {{"gw", "gw"}, {}, "--router gw: named twice"},
        {{"gw"}, {"gw"}, "--hint gw: <member>=<relay URL or address:port>"},
        {{"gw"}, {"db=1.2.3.4:5"}, "--hint db=1.2.3.4:5: db is not one of the ticket's routers"},
        {{"gw"},
         {"gw=relay.example.net"},
         "--hint gw=relay.example.net: neither a relay's URL nor an address with its port"},
        {{"gw"}, {"gw=http://"}, "a router's relay is no URL"},
    };
    for (const auto& c : cases) {
        auto r = network_customer_add(offline(), "home", id, std::nullopt, c.routers, c.hints);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().joined(), c.error);
    }
    // The two members make height 2; a refusal that had already signed the customer in would raise
    // it.
    EXPECT_EQ(chain_file().height(), 2u);
}

TEST_F(CommandsTest, CustomerAddChecksTheTicketBeforeSigning) {
    // Sixteen routers with eight direct addresses and a long relay each: the ticket's text is
    // longer than any device reads. The customer must not be signed in for a ticket nobody can use.
    create(P("10.7.0.0/24"));
    std::vector<std::string> routers, hints;
    // Each pass adds one relay and eight direct hints, 144 in all. The i + 1 and j + 1 keep the
    // addresses distinct, from [fd00::1:1] to [fd00::10:8], written in hex.
    for (int i = 0; i < 16; ++i) {
        std::string name = fmt::format("r{}", i);
        add(name, new_node_id());
        routers.push_back(name);
        hints.push_back(fmt::format("{}=https://relay-{}.example.net/{}", name, i, std::string(180, 'p')));
        for (int j = 0; j < 8; ++j)
            hints.push_back(fmt::format("{}=[fd00::{:x}:{:x}]:51820", name, i + 1, j + 1));
    }
    // Comparing the file's text before and after catches any write, even one that leaves the
    // height alone.
    const std::string before = slurp(dir_ / "home" / "chain");
    auto r = network_customer_add(offline(), "home", to_hex(new_node_id()), std::nullopt, routers, hints);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "too long");
    EXPECT_EQ(slurp(dir_ / "home" / "chain"), before);
    EXPECT_EQ(chain_file().state().customers.size(), 0u);
    EXPECT_EQ(out_.items(), "");
}

TEST_F(CommandsTest, CustomerAddWithoutRoutersUsesEveryMemberWithADefaultRoute) {
    create();
    add("a", new_node_id());
    add("b", new_node_id());
    add("c", new_node_id());
    // One default route of either family is enough: c has only IPv6, a only IPv4, and b has none
    // and is left out. c gets its route first, yet the ticket names a before c.
    ASSERT_TRUE(network_routes(offline(), "home", "c", {P("::/0")}, false, {}, {}));
    ASSERT_TRUE(network_routes(offline(), "home", "a", {P("0.0.0.0/0")}, false, {}, {}));
    out_ = OwnerOutput();
    auto r = network_customer_add(offline(), "home", to_hex(new_node_id()), std::nullopt, {}, {});
    ASSERT_TRUE(r) << r.error().joined();
    // The ticket is the last line printed on either channel, so back() finds it without sorting
    // items from notes.
    std::string ticket = out_.lines().back().text;
    auto t = control::access_ticket_parse(ticket);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->routers.size(), 2u);
    EXPECT_EQ(t->routers[0].name, "a");
    EXPECT_EQ(t->routers[1].name, "c");
    EXPECT_FALSE(t->ipv4);
    // Without an IPv4 address only the overlay address is printed before the ticket.
    EXPECT_EQ(out_.items().substr(0, out_.items().find('\n') + 1).find("fd"), 0u);
}

TEST_F(CommandsTest, CustomerRemoveAndPoolNone) {
    create();
    ASSERT_TRUE(network_customer_pool(offline(), "home", P("100.64.0.0/24")));
    add("gw", new_node_id());
    auto device = new_node_id();
    // gw holds no default route. Naming it as router is enough; the search for default routes
    // applies when no name is given.
    ASSERT_TRUE(network_customer_add(offline(), "home", to_hex(device), std::nullopt, {"gw"}, {}));
    out_ = OwnerOutput();
    ASSERT_TRUE(network_customer_remove(offline(), "home", to_hex(device)));
    EXPECT_EQ(out_.lines().at(0).text, fmt::format("customer {} removed at height 4\n", short_id(device)));
    out_ = OwnerOutput();
    // No prefix means no pool. The heights count up from the pool at 1, gw at 2, the customer at 3
    // and the removal at 4.
    ASSERT_TRUE(network_customer_pool(offline(), "home", std::nullopt));
    EXPECT_EQ(out_.lines().at(0).text, "no customer pool from height 5\n");
}

TEST_F(CommandsTest, ListShowsTheCopy) {
    const auto net = create(P("10.7.0.0/24"));
    auto a = new_node_id(), b = new_node_id();
    add("gw", a, Ipv4Choice::automatic());
    add("laptop-long-name", b);
    ASSERT_TRUE(network_routes(offline(), "home", "gw", {}, true, {}, {}));
    // Removing a set the network does not name is the definition's refusal, and signs nothing.
    EXPECT_FALSE(network_set(offline(), "home", "office", std::nullopt));
    spit(root_ / "set", "10.1.0.0/16\n");
    ASSERT_TRUE(network_set(offline(), "home", "office", root_ / "set"));
    ASSERT_TRUE(network_customer_pool(offline(), "home", P("100.64.0.0/24")));
    auto c1 = new_node_id(), c2 = new_node_id(), c3 = new_node_id();
    ASSERT_TRUE(network_customer_add(offline(), "home", to_hex(c1), std::nullopt, {}, {}));
    ASSERT_TRUE(network_customer_add(offline(), "home", to_hex(c2), Ipv4Choice::of(A("100.64.0.9")), {}, {}));
    ASSERT_TRUE(network_customer_add(offline(), "home", to_hex(c3), Ipv4Choice::automatic(), {}, {}));
    out_ = OwnerOutput();
    ASSERT_TRUE(network_list(offline(), "home", true));
    EXPECT_EQ(out_.notes(), "");
    auto hash = *control::prefix_set_parse("10.1.0.0/16\n");
    // The set at height 4 needs block format 4, and the heading still says 4 after the customers
    // that follow it.
    std::string want =
        fmt::format("network home ({}), height 8, IPv4 pool 10.7.0.0/24, newest block format 4\n",
                    control::network_id_to_text(net));
    want +=
        "NAME            "
        "  IPV4    "
        "  NODE ID" +
        std::string(64 - 7, ' ') + "  TAGS  ROUTES\n";
    // gw has no tags, so the eight spaces before "exit" are the empty 4-wide TAGS column and a gap
    // on each side. The row of laptop-long-name ends at its ID, without trailing spaces.
    want +=
        "gw              "
        "  10.7.0.1"
        "  " +
        to_hex(a) + "        exit\n";
    want +=
        "laptop-long-name"
        "          "
        "  " +
        to_hex(b) + "\n";
    want += "set office " + control::hash_to_hex(hash.hash) + "\n";
    want += "customers 3, customer pool 100.64.0.0/24\n";
    // substr throws when it starts beyond the end. If the output is shorter than want, the whole
    // of it is taken, and the comparison below reports the difference.
    std::string customers = out_.items().substr(want.size() < out_.items().size() ? want.size() : 0);
    EXPECT_EQ(out_.items().substr(0, want.size()), want);
    // Customers with an address first, by address; then those without.
    auto first = customers.find(to_hex(c3)), second = customers.find(to_hex(c2)),
         third = customers.find(to_hex(c1));
    EXPECT_TRUE(customers.starts_with("NODE ID")) << customers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(customers.find(to_hex(c3) + "  100.64.0.2  " +
                             customer_overlay_v6_address(net, c3).to_string() + "\n"),
              std::string::npos)
        << customers;

    out_ = OwnerOutput();
    ASSERT_TRUE(network_list(offline(), "home", false));
    // Without the customer flag the second table goes away, but the line with the number of
    // customers and their pool stays.
    EXPECT_EQ(out_.items(), want);
}

TEST_F(CommandsTest, ListWithoutCustomersPrintsNoSecondTable) {
    create(std::nullopt);
    ASSERT_TRUE(network_list(offline(), "home", true));
    // The customers' table starts with the ID, the members' table has IPV4 before it. An empty
    // customers' table would have headings at their own width, so this text would give it away.
    EXPECT_EQ(out_.items().find("NODE ID  IPV4"), std::string::npos);
    EXPECT_NE(out_.items().find("IPv4 pool none, newest block format 1\nNAME  IPV4  NODE ID  TAGS  ROUTES\n"),
              std::string::npos)
        << out_.items();
}

TEST_F(CommandsTest, SyncBringsTheCopyUpBeforeSigning) {
    create();
    auto self = new_node_id();
    add("gw", self);
    add("a", new_node_id());
    // The daemon holds two blocks more, signed on another device of the owner.
    control::Chain network = chain_file();
    // gw is at height 1 and a at 2, so copy and daemon both start from 2.
    FakeOwnerDaemon d = FakeOwnerDaemon::member_of(network, self);
    {
        // Sign two blocks into the daemon's chain only: the copy stays at 2.
        auto store = owner_store_open(dir_, "home");
        ASSERT_TRUE(store);
        for (const char* n : {"x", "y"}) {
            control::AddNode add_node;
            add_node.node.id = new_node_id();
            add_node.node.name = n;
            // Signing with the store's key on the daemon's chain leaves the owner's file
            // untouched. The inner scope ends the store's life before network_remove works on the
            // same directory.
            ASSERT_TRUE(owner_chain_sign_next(*d.held, store->key(), 1, {add_node}));
        }
    }
    auto r = network_remove(with(d), "home", "a");
    ASSERT_TRUE(r) << r.error().joined();
    // The copy first takes blocks 3 and 4 from the daemon, then signs the removal as 5. Signing at
    // once would have made a second block 3 and split the chain.
    EXPECT_EQ(out_.notes(),
              "this copy was at height 2; the network is at 4: brought up to it\n"
              "a removed at height 5\nheight 5 is in effect here and spreading\n");
    EXPECT_EQ(chain_file().height(), 5u);
    EXPECT_EQ(d.held->height(), 5u);
}

TEST_F(CommandsTest, APartedChainStopsAChangeUnlessForced) {
    create();
    auto self = new_node_id();
    add("gw", self);
    // Must come before "mine" is added: the daemon then knows only height 1, and the two blocks
    // signed at height 2 go separate ways.
    FakeOwnerDaemon d = FakeOwnerDaemon::member_of(chain_file(), self);
    add("mine", new_node_id());
    {
        auto store = owner_store_open(dir_, "home");
        control::AddNode other;
        other.node.id = new_node_id();
        other.node.name = "theirs";
        ASSERT_TRUE(owner_chain_sign_next(*d.held, store->key(), 1, {other}));
    }
    auto refused = network_remove(with(d), "home", "mine");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().joined().starts_with("the network's chain and this copy part after height 1 "));
    // Still "gw" and "mine" only; the refusal comes before signing.
    EXPECT_EQ(chain_file().height(), 2u);

    // The listing still shows the copy, with the fork said first.
    out_ = OwnerOutput();
    // Reading harms nothing, so a parted chain is a note here and an error for a change.
    ASSERT_TRUE(network_list(with(d), "home", false));
    EXPECT_TRUE(out_.notes().starts_with("the network's chain and this copy part after height 1 "));
    EXPECT_NE(out_.items().find("mine"), std::string::npos);

    out_ = OwnerOutput();
    auto forced = network_remove(with(d, true), "home", "mine");
    ASSERT_TRUE(forced) << forced.error().joined();
    EXPECT_EQ(
        out_.lines().at(0).text,
        "the network's chain and this copy part after height 1; signing on this copy (--force): the longer "
        "branch wins\n");
    // The forced removal brings the copy to 3 against the daemon's 2, which makes the copy the
    // longer branch.
    EXPECT_EQ(chain_file().height(), 3u);
}

TEST_F(CommandsTest, PublishSaysWhatTheDaemonDid) {
    create();
    auto self = new_node_id();
    add("gw", self);
    struct Case {
        const char* what;
        // An empty function means no daemon at all; otherwise it changes a daemon that would take
        // the chain into one that behaves as the case says.
        std::function<void(FakeOwnerDaemon&)> setup;
        std::string note;
        bool ok;
    };
    // A daemon outside this network gives the same note as none. The refusal's line break comes
    // out as a backslash and an n, so a daemon's text cannot spread the note over two lines.
    const std::vector<Case> cases = {
        {"offline", nullptr, offline_note(1), false},
        {"in no network", [](FakeOwnerDaemon& d) { d.status_value->network.reset(); }, offline_note(1),
         false},
        {"in another network", [](FakeOwnerDaemon& d) { d.status_value->network = std::string(64, 'a'); },
         offline_note(1), false},
        {"refusing", [](FakeOwnerDaemon& d) { d.refuse = "the chain does not\nfollow"; },
         fmt::format(
             "height 1 saved in {}, but the local daemon did not take it: the chain does not\\nfollow\n",
             chain_path()),
         false},
        {"another reply", [](FakeOwnerDaemon& d) { d.other_reply = true; },
         "unexpected answer from the daemon\n", false},
        {"taking it", [](FakeOwnerDaemon&) {}, "height 1 is in effect here and spreading\n", true},
    };
    for (const auto& c : cases) {
        out_ = OwnerOutput();
        FakeOwnerDaemon d = FakeOwnerDaemon::member_of(chain_file(), self);
        // The comma runs the setup on this pass's daemon before the publish sees it. The daemon is
        // new in each pass, so no case inherits another's changes.
        auto r =
            c.setup ? (c.setup(d), network_publish(with(d), "home")) : network_publish(offline(), "home");
        EXPECT_EQ(bool(r), c.ok) << c.what;
        if (!c.ok) {
            // The error is the same for all failures; the reason is found in the notes.
            EXPECT_EQ(r.error().joined(), "not published") << c.what;
        }
        EXPECT_EQ(out_.notes(), c.note) << c.what;
        if (std::string(c.what) == "in another network") {
            EXPECT_EQ(d.publish_requests + d.chain_requests, 0);
        }
    }
}

TEST_F(CommandsTest, ADaemonHoldingAnotherHeadIsReported) {
    create();
    auto self = new_node_id();
    add("gw", self);
    FakeOwnerDaemon d = FakeOwnerDaemon::member_of(chain_file(), self);
    // The daemon keeps a chain of its own whatever it is handed.
    struct Stubborn : FakeOwnerDaemon {
        Result<std::optional<DaemonPublished>> publish(const std::string&) override {
            return std::optional<DaemonPublished>(DaemonPublished{7, std::string(64, '0'), std::nullopt});
        }
    } s;
    // With the status and chain of a real member, the daemon agrees with the copy up to height 1.
    // The difference therefore shows only in the reply to the publish, after the block is signed,
    // and the add still succeeds.
    s.status_value = d.status_value;
    s.held = d.held;
    ASSERT_TRUE(network_add(with(s), "home", "b", to_hex(new_node_id()), std::nullopt, {}));
    EXPECT_NE(out_.notes().find(
                  "the local daemon holds another chain (height 7): the owner signed on another device. "
                  "Run the command again to build on the longer one\n"),
              std::string::npos)
        << out_.notes();
}

TEST_F(CommandsTest, TicketNamesTheContact) {
    create();
    auto gw = new_node_id();
    add("gw", gw);
    ASSERT_TRUE(network_ticket(offline(), "home", std::string("gw")));
    // add() cleared out_ and a ticket signs no block, so the items are the ticket and its newline,
    // and there are no notes.
    auto t = control::join_ticket_parse(out_.items());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->contact, gw);
    EXPECT_EQ(out_.notes(), "");

    EXPECT_EQ(network_ticket(offline(), "home", std::string("web")).error().joined(),
              "no node is named \"web\"");
    // Without a named contact the local daemon would be the contact. The next cases go through no
    // daemon, a daemon in no network and a daemon that is a member, of which only the last can
    // serve.
    EXPECT_EQ(network_ticket(offline(), "home", std::nullopt).error().joined(),
              "the local daemon is not reachable (or --offline): name the member to ask with --contact");
    FakeOwnerDaemon none = FakeOwnerDaemon::in_no_network(gw);
    EXPECT_EQ(network_ticket(with(none), "home", std::nullopt).error().joined(),
              "the local daemon is not in this network, so it cannot be the contact");
    FakeOwnerDaemon member = FakeOwnerDaemon::member_of(chain_file(), gw);
    // Drops the first ticket, which would otherwise stand before the new one in the items.
    out_ = OwnerOutput();
    ASSERT_TRUE(network_ticket(with(member), "home", std::nullopt));
    EXPECT_EQ(control::join_ticket_parse(out_.items())->contact, gw);
}

TEST_F(CommandsTest, AnotherNetworksDaemonIsNeitherAskedNorTold) {
    create();
    FakeOwnerDaemon d = FakeOwnerDaemon::in_no_network(new_node_id());
    d.status_value->network = std::string(64, 'b');
    // The add succeeds on the owner's copy alone. The daemon's status is enough to tell that it
    // belongs elsewhere, so it gets neither a request for its chain nor a chain to take.
    ASSERT_TRUE(network_add(with(d), "home", "x", to_hex(new_node_id()), std::nullopt, {}));
    EXPECT_EQ(d.chain_requests, 0);
    EXPECT_EQ(d.publish_requests, 0);
}

}  // namespace
}  // namespace qv::cli
