// The prefixes the members route, as the access side lets its customers reach them.

#include <gtest/gtest.h>

#include "daemon/gate/access_prefixes.hpp"
#include "daemon/support/gate.hpp"

namespace qv::daemon::gate {
namespace {

using test::P;

// Checks how access_collect_prefixes merges what the members route into one sorted list without
// duplicates, IPv4 before IPv6. The small builders below make members, sets and hashes from short
// texts and numbers. The first test passes no router, so only the members' own routes count. The
// second passes a router that resolves the set names members carry, and changes its hashes and
// kept copies step by step, so the order of its statements matters.
std::vector<IpPrefix> Ps(std::initializer_list<const char*> texts) {
    std::vector<IpPrefix> out;
    for (const char* t : texts) out.push_back(P(t));
    return out;
}

control::Node member(std::initializer_list<const char*> routes, std::vector<std::string> sets = {}) {
    control::Node n;
    n.routes = Ps(routes);
    n.sets = std::move(sets);
    return n;
}

// Only the first byte differs between two of these hashes, which is enough to make them unequal.
control::SetHash hash_of(std::uint8_t b) {
    control::SetHash h{};
    h[0] = b;
    return h;
}

access::Set set(std::string name, std::initializer_list<const char*> prefixes, std::uint8_t hash) {
    return access::Set{std::move(name), SharedList<IpPrefix>(Ps(prefixes)), hash_of(hash)};
}

TEST(AccessPrefixes, DefaultRoutesTakeInThePublicPrefixesOfTheirFamily) {
    struct Case {
        const char* what;
        std::vector<control::Node> members;
        std::vector<IpPrefix> want;
    } cases[] = {
        {"nothing routed", {member({}), member({})}, {}},
        {"public IPv4 folded, private and IPv6 kept",
         {member({"0.0.0.0/0"}), member({"203.0.113.0/24", "10.0.0.0/8", "2001:db8::/32"})},
         Ps({"0.0.0.0/0", "10.0.0.0/8", "2001:db8::/32"})},
        {"both defaults, only public otherwise",
         {member({"::/0", "198.18.0.0/15"}), member({"0.0.0.0/0", "8.8.8.0/24", "2a00::/16"})},
         Ps({"0.0.0.0/0", "::/0", "198.18.0.0/15"})},
        {"only ::/0: IPv4 sorted, special IPv6 kept",
         {member({"::/0", "fd00::/8", "2a00::/16", "192.0.2.0/24", "10.0.0.0/8"})},
         Ps({"::/0", "10.0.0.0/8", "192.0.2.0/24", "fd00::/8"})},
        {"a prefix that starts in a special range stays",
         {member({"0.0.0.0/0", "0.0.0.0/1"})},
         Ps({"0.0.0.0/0", "0.0.0.0/1"})},
        {"duplicates once, nested both",
         {member({"10.1.0.0/16", "10.0.0.0/8"}), member({"10.0.0.0/8"})},
         Ps({"10.0.0.0/8", "10.1.0.0/16"})},
    };
    for (const auto& c : cases) EXPECT_EQ(access_collect_prefixes(nullptr, c.members), c.want) << c.what;
}

TEST(AccessPrefixes, SetsAsTheRouterHoldsThem) {
    // The router holds no set called "absent"; such a name adds nothing and does not make the call
    // fail.
    const std::vector<control::Node> members{member({"10.9.0.0/16"}, {"office", "absent"})};
    auto written = access::router_new({}, {set("office", {"10.1.0.0/16"}, 1)}, 1000, 1001, 1100).value();
    written.held = {set("office", {"10.2.0.0/16"}, 2)};
    // Without the chain's hashes the router's own set comes first.
    EXPECT_EQ(access_collect_prefixes(&written, members), Ps({"10.1.0.0/16", "10.9.0.0/16"}));
    // With no router the set names cannot be resolved, so just the member's own route is left.
    EXPECT_EQ(access_collect_prefixes(nullptr, members), Ps({"10.9.0.0/16"}));

    auto computed =
        access::router_new_computed({set("office", {"10.1.0.0/16"}, 1)}, 1000, 1001, 1100).value();
    computed.held = {set("office", {"10.2.0.0/16"}, 2)};
    auto plan = std::make_shared<access::Computing>();
    // The chain names hash 2, which the kept copy carries; the router's own set has hash 1 and
    // loses.
    plan->chain["office"] = hash_of(2);
    computed = access::router_with_computing(computed, plan);
    computed.held = {set("office", {"10.2.0.0/16"}, 2)};
    // The entry with the chain's hash wins; with no such entry, the kept copy before the own set.
    EXPECT_EQ(access_collect_prefixes(&computed, members), Ps({"10.2.0.0/16", "10.9.0.0/16"}));
    plan->chain["office"] = hash_of(9);
    EXPECT_EQ(access_collect_prefixes(&computed, members), Ps({"10.2.0.0/16", "10.9.0.0/16"}));
    // With the kept copies gone the own set is used, although its hash 1 is not the chain's 9
    // either.
    computed.held.clear();
    EXPECT_EQ(access_collect_prefixes(&computed, members), Ps({"10.1.0.0/16", "10.9.0.0/16"}));
}

}  // namespace
}  // namespace qv::daemon::gate
