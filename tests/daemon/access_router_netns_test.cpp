// A router's bad inputs refuse the network's start before any interface or routing domain
// exists, so nothing is left behind: a set file that is missing or no regular file (a FIFO would
// block the start), and a written route that overlaps the overlay. Needs no VRF: nothing gets as
// far as making one.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/support/router_net.hpp"

namespace qv::daemon::testing {
namespace {

TEST(AccessRouterNetns, BadInputsRefuseTheStartAndLeaveNothing) {
    const std::string fifo = fmt::format("/tmp/qv-office-fifo-{}", ::getpid());
    const std::string missing = fmt::format("/tmp/qv-office-missing-{}", ::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const RemovedAtEnd remove_fifo{fifo};
    auto with_set = [](const std::string& path) {
        return std::string(kRouterTables) +
               fmt::format(
                   "[[set]]\nname = \"office\"\nprefixes = \"{}\"\n[[route]]\nto = \"office\"\nvia = "
                   "[\"uplink\"]\n",
                   path);
    };
    const std::string overlapping =
        std::string(kRouterTables) + "[[route]]\nto = \"10.73.0.0/16\"\nvia = [\"uplink\"]\n";
    struct Case {
        const char* what;
        std::string config;
        std::string error;
    } cases[] = {
        {"a missing set file", with_set(missing), fmt::format("reading the set office, {}", missing)},
        {"a FIFO for a set file", with_set(fifo), fmt::format("reading the set office, {}", fifo)},
        {"a route that overlaps the overlay", overlapping, "10.73.0.0/16 overlaps the overlay"},
    };
    for (const auto& c : cases) {
        // The network has no pool: its IPv4 overlay is 10.73.0.0/16.
        QV_GATE_NET(net,
                    {GateMember{"r", std::nullopt, {}, c.config},
                     GateMember{"a", std::nullopt, {}, GateNet::kNoDns},
                     GateMember{"b", std::nullopt, {}, GateNet::kNoDns}},
                    std::nullopt);
        auto& d = net.start(0);
        // The daemon ends with the error, at once: a FIFO does not hold it up.
        EXPECT_NE(d.wait_exit(std::chrono::seconds(20)), 0) << c.what;
        EXPECT_NE(net.log(0).find(c.error), std::string::npos) << c.what << "\n" << net.log(0);
        if (c.config.find(fifo) != std::string::npos) {
            EXPECT_NE(net.log(0).find("not a regular file"), std::string::npos) << net.log(0);
        }
        const std::string links = net.in(0, "ip -o link show");
        EXPECT_FALSE(links.find("quorvanet0") != std::string::npos ||
                     links.find("qvvrf") != std::string::npos)
            << c.what << "\n"
            << links;
    }
}

}  // namespace
}  // namespace qv::daemon::testing
