// A customer device's daemon in a namespace of its own with no router reachable: it attaches
// from its configuration, its default routes go into the overlay and fail closed, it waits for a
// router before it asks the registrar, and the status shows both.

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/support/customer.hpp"
#include "daemon/support/netns_daemon.hpp"
#include "daemon/support/registrar.hpp"
#include "relay/support/tls_support.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

std::string router_id(std::uint8_t n) { return to_hex(test::key_of(n).public_key()); }

TEST(CustomerDevice, AttachesAndWaitsForARouterWithoutLeaking) {
    QV_OWN_NETNS(ns);
    test::TempFolder tmp;
    ::chmod(tmp.dir.c_str(), 0755);
    testing::NodeDirs dirs(tmp.dir);
    auto pki = *relay::testing::make_self_signed("registrar.test");
    auto registrar = test::TestRegistrar::start(pki.cert, pki.key);
    ASSERT_TRUE(registrar);
    const std::string network(64, 'a');
    std::ofstream(dirs.config) << fmt::format(
        "[interface]\nname = \"qvc0\"\n[endpoint]\nextra_ca_roots = [\"{}\"]\nhosts = {{ \"registrar.test\" = "
        "[\"203.0.113.10\"] }}\n[dns]\nservers = []\n[access]\nnetwork = \"{}\"\nipv4 = \"10.75.0.2/16\"\n"
        "registrar = \"https://registrar.test:{}/\"\n[[access.router]]\nname = \"r1\"\nid = \"{}\"\n"
        "direct = [\"10.199.0.1:4433\"]\n[[access.router]]\nname = \"r2\"\nid = \"{}\"\ndirect = [\"10.199.0.2:4433\"]\n",
        pki.cert, network, registrar->port(), router_id(9), router_id(10));
    // Written two days ago: the first ask is due at once.
    const timeval old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimes(dirs.config.c_str(), old), 0);

    testing::DaemonStart how;
    how.log_level = "info,quorvanetd::renew=debug";
    testing::NetnsDaemon d(ns.name, dirs.err, dirs.args(), how);
    ASSERT_TRUE(d.wait_log("attached: a customer of the network, its default routes via its routers"))
        << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.find("network=" + network), std::string::npos) << log;
    EXPECT_NE(log.find("routers=[\"r1\", \"r2\"]"), std::string::npos) << log;
    ASSERT_TRUE(d.wait_log("local API listening")) << d.log();

    std::string status;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        status = testing::cli_output(dirs.socket, "--json status");
        if (status.find("\"waiting_for_a_router\":true") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(status.find("\"side\":\"attached\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"routers\":[\"r1\",\"r2\"]"), std::string::npos) << status;
    EXPECT_NE(status.find("\"waiting_for_a_router\":true"), std::string::npos) << status;
    EXPECT_NE(status.find(fmt::format("\"registrar\":\"https://registrar.test:{}/\"", registrar->port())),
              std::string::npos)
        << status;

    // The default routes lead into the overlay interface; nothing leaves by another link.
    const std::string routes = testing::command_output(fmt::format("ip -n {} route show table all", ns.name));
    EXPECT_NE(routes.find("qvc0"), std::string::npos) << routes;
    const std::string ping =
        testing::command_output(fmt::format("ip netns exec {} ping -c 1 -W 1 203.0.113.5", ns.name));
    EXPECT_EQ(ping.find(" 0% packet loss"), std::string::npos) << ping;

    EXPECT_TRUE(registrar->arrivals().empty()) << "no router: nothing was sent to the registrar";
    EXPECT_EQ(d.stop(), 0) << d.log();
}

}  // namespace
}  // namespace qv::daemon
