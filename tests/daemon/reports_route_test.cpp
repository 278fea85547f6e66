// The route report's lines from a computed table, the router's state and the kernel's ways.

#include "daemon/core/reports_route.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::daemon::core {
namespace {

// Renders the route report for one address at a time from fixed inputs and compares the text line
// by line. definition() says who announces what, table() what was computed from it, router() what
// is written in the configuration, and the kernel's ways come with each case; route_lines joins
// the four. The fixtures agree through ids and names: id(n) in the table is the node rn of the
// definition, so changing one means changing the others. A last test covers route_report, which
// chooses between an error and the lines of a source.
p2p::NodeId id(std::uint8_t b) {
    p2p::NodeId n{};
    n.fill(b);
    return n;
}
// The parse result is dereferenced unchecked, here and in addr, so pass valid literals only.
IpPrefix pfx(const char* t) { return *IpPrefix::parse(t); }
IpAddr addr(const char* t) { return *IpAddr::parse(t); }

control::Node node(std::uint8_t b, const char* name, std::vector<IpPrefix> routes,
                   std::vector<std::string> sets, std::vector<control::Destination> leaves_out) {
    control::Node n;
    n.id = id(b);
    n.name = name;
    n.routes = std::move(routes);
    n.sets = std::move(sets);
    n.leaves_out = std::move(leaves_out);
    return n;
}

// The second node of definition(), which is why r2's line carries "(this router)".
const p2p::NodeId kMe = id(2);

control::Definition definition() {
    control::Definition d;
    d.nodes = {
        node(1, "r1", {pfx("10.0.0.0/8")}, {}, {}),
        node(2, "r2", {}, {"office"}, {control::Destination::prefix(pfx("10.1.0.0/16"))}),
        node(3, "r3", {pfx("10.0.0.0/8")}, {}, {}),
        node(4, "r4", {pfx("10.0.0.0/8")}, {}, {control::Destination::prefix(pfx("10.0.0.0/8"))}),
        node(5, "r5", {}, {"mail"}, {}),  // a set the router does not know lets out nothing
        node(6, "quiet", {}, {}, {}),
    };
    return d;
}

control::Computed table() {
    control::Computed c;
    // A way whose next router is the target itself prints as the name alone, "r1"; the one to
    // id(3) through id(1) prints "r3 (by r1, 2 hops)". No node has id(0xab), so it appears as the
    // first ten hex digits, "ababababab". The second row has no ways, which reads "unreachable".
    c.decide = {
        {control::Destination::set("office"),
         {pfx("10.0.0.0/8")},
         {control::Way::router(id(1), id(1), 1), control::Way::router(id(3), id(1), 2),
          control::Way::router(id(0xab), id(0xab), 1)},
         {{id(3), control::PassReason::NoPath}}},
        {control::Destination::prefix(pfx("172.16.0.0/12")), {pfx("172.16.0.0/12")}, {}, {}},
    };
    c.carry = {
        {control::Destination::prefix(pfx("10.0.0.0/8")), {pfx("10.0.0.0/8")}, {control::Way::uplink()}, {}}};
    return c;
}

RouterView router() {
    RouterView r;
    // An empty second choice is written as "uplink", after r1 in the order given.
    r.routes = {{control::Destination::set("office"), {"r1", std::nullopt}}};
    control::PrefixSet office;
    office.prefixes = {pfx("10.0.0.0/8")};
    r.sets = {{"office", office}};
    r.written = {{pfx("10.0.0.0/8"), 0}};
    return r;
}

TEST(ReportsRoute, Lines) {
    const auto d = definition();
    const auto c = table();
    const std::vector<KernelWay> by_r1{{KernelWay::Kind::routers, {"r1"}}};
    const std::vector<KernelWay> none;
    auto computing = router();
    computing.computing = true;
    const auto written = router();

    struct Case {
        const char* what;
        const char* address;
        // The cases hold references, so the router views and the kernel's ways are locals declared
        // before them and must outlive the loop.
        const RouterView& router;
        const std::vector<KernelWay>& kernel;
        std::vector<std::string> want;
    };
    // The computing case asks for an address outside the table, and its second line still changes
    // from "written" to "routes": the flag decides that line. With no kernel way known, the text
    // after "uplink: " stays empty and the other lines are unaffected.
    const Case cases[] = {
        {"an address in a set that members let out",
         "10.1.2.3",
         written,
         by_r1,
         {"10.1.2.3  in 10.0.0.0/8 (office)", "written    office via r1, uplink: by r1",
          "computed   via r1, r3 (by r1, 2 hops), ababababab", "  r1  lets it out by 10.0.0.0/8",
          "  r2 (this router)  lets it out by office's 10.0.0.0/8",
          "  r3  lets it out by 10.0.0.0/8: no path, passed over", "  r4  leaves it out (10.0.0.0/8)",
          "carry      via uplink"}},
        {"an address no destination holds",
         "192.0.2.1",
         written,
         by_r1,
         {"192.0.2.1  in no destination an announcement names", "written    none: unreachable",
          "computed   unreachable", "carry      unreachable"}},
        {"a router whose routes are computed",
         "192.0.2.1",
         computing,
         by_r1,
         {"192.0.2.1  in no destination an announcement names",
          "routes     computed: no [[route]] is written", "computed   unreachable",
          "carry      unreachable"}},
        {"a written route whose kernel way is not known yet",
         "10.9.9.9",
         written,
         none,
         {"10.9.9.9  in 10.0.0.0/8 (office)",
          "written    office via r1, uplink: ", "computed   via r1, r3 (by r1, 2 hops), ababababab",
          "  r1  lets it out by 10.0.0.0/8", "  r2 (this router)  lets it out by office's 10.0.0.0/8",
          "  r3  lets it out by 10.0.0.0/8: no path, passed over", "  r4  leaves it out (10.0.0.0/8)",
          "carry      via uplink"}},
        {"a row without ways",
         "172.16.0.1",
         written,
         by_r1,
         {"172.16.0.1  in 172.16.0.0/12 (172.16.0.0/12)", "written    none: unreachable",
          "computed   unreachable", "carry      unreachable"}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(route_lines({addr(k.address), kMe, c, k.router, d, k.kernel}), k.want) << k.what;
}

TEST(ReportsRoute, CarryWays) {
    EXPECT_EQ(fmt_carry_way({KernelWay::Kind::routers, {"r1", "r2"}}), "by r1, r2");
    EXPECT_EQ(fmt_carry_way({KernelWay::Kind::uplink, {}}), "by the uplink");
    EXPECT_EQ(fmt_carry_way({KernelWay::Kind::unreachable, {}}), "unreachable");
}

// Gives the same lines for whatever address is asked; nullopt plays a source that has no table.
class FixedSource final : public RouteSource {
public:
    explicit FixedSource(std::optional<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    std::optional<std::vector<std::string>> route_lines_for(const IpAddr&) const override { return lines_; }

private:
    std::optional<std::vector<std::string>> lines_;
};

TEST(ReportsRoute, Answers) {
    const Result<std::shared_ptr<dataplane::Engine>> no_gate = std::unexpected(Error("no TUN gate here"));
    // A successful lookup that holds a null engine. The answers below come from the source alone,
    // so no engine has to be built.
    const Result<std::shared_ptr<dataplane::Engine>> gate = std::shared_ptr<dataplane::Engine>();
    const auto a = addr("10.0.0.1");
    // The failed lookup wins although the source has a line to give.
    EXPECT_EQ(route_report(no_gate, std::make_shared<FixedSource>(std::vector<std::string>{"x"}), a)
                  .error()
                  .joined(),
              "no TUN gate here");
    // A missing source and a source without a table give the same error.
    EXPECT_EQ(route_report(gate, nullptr, a).error().joined(), kComputesNoTable);
    EXPECT_EQ(route_report(gate, std::make_shared<FixedSource>(std::nullopt), a).error().joined(),
              kComputesNoTable);
    auto lines = route_report(gate, std::make_shared<FixedSource>(std::vector<std::string>{"a", "b"}), a);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(std::get<ipc::RouteReply>(*lines).lines, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv::daemon::core
