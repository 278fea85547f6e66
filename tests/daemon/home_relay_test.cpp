// The home-relay watcher over a real endpoint and relay on loopback: one record once the
// endpoint reaches its relay, with the node's address. The relay is the quorvanet-relay program
// built beside this test (the daemon's layer does not link the relay's).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/node/node.hpp"
#include "daemon/run/run.hpp"
#include "daemon/run/start_hooks.hpp"
#include "daemon/support/stderr_capture.hpp"
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace qv::daemon {
namespace {

using testing::StderrCapture;

// A port free on loopback now (TCP or UDP).
template <class Proto>
std::uint16_t free_port(asio::io_context& io) {
    // Port 0 makes the kernel choose. The socket closes on return, which frees the number for the
    // relay to bind.
    typename Proto::socket s(io, typename Proto::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

TEST(HomeRelayWatch, OneRecordWhenTheEndpointReachesItsRelay) {
    // Resolved from the running test binary, so the relay is found whatever the working directory
    // is.
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorvanet-relay";
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
    log::init(*log::Filter::parse("info"), false);
    asio::io_context io;
    const std::uint16_t port = free_port<asio::ip::tcp>(io), stun = free_port<asio::ip::udp>(io);
    // Built before the fork, so the child has nothing left to allocate before it calls execl.
    const std::string listen = fmt::format("127.0.0.1:{}", port), stun_port = std::to_string(stun);
    const pid_t relay = ::fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        ::execl(program.c_str(), program.c_str(), "--listen", listen.c_str(), "--name", "127.0.0.1",
                "--stun-port", stun_port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed ASSERT returns from the test early; the destructor still ends the relay then, and
    // waits for it so that no zombie remains.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{relay};
    // Serving once it takes a connection.
    bool up = false;
    // Up to 500 tries with 10 ms between them, so about five seconds. Each try uses a new socket,
    // closed again at the end of the pass.
    for (int i = 0; i < 500 && !up; ++i) {
        asio::ip::tcp::socket probe(io);
        asio::error_code ec;
        probe.connect({asio::ip::address_v4::loopback(), port}, ec);
        up = !ec;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "the relay does not serve " << listen;
    const std::string url = fmt::format("http://127.0.0.1:{}/", port);
    StderrCapture err;

    Node d(StateDir("/nonexistent"), "/x.toml", crypto::SecretKey::generate());
    d.net = io.get_executor();
    d.hooks = start_hooks_default();
    p2p::EndpointConfig cfg{d.key, {}, 0, std::nullopt, {}, {}, nullptr};
    cfg.bind.emplace_back(asio::ip::address_v4::loopback(), 0);
    p2p::RelayConfig rc;
    rc.relays = std::vector{url};
    // Must be the port the relay was given as --stun-port.
    rc.discovery_port = stun;
    auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg), std::move(rc));
    ASSERT_TRUE(ep) << ep.error().joined();
    d.endpoint = *ep;
    bool done = false;
    // The handler also runs when the task throws; the exception is dropped here, and the log
    // checks below have to show whether the watch did its work.
    asio::co_spawn(io, home_relay_watch_task(d), [&](std::exception_ptr) { done = true; });
    for (int i = 0; i < 500 && !done; ++i) io.run_for(std::chrono::milliseconds(10));
    // The watch has to end by itself: the endpoint is closed only after this.
    ASSERT_TRUE(done);
    d.endpoint->close();
    io.run_for(std::chrono::milliseconds(50));
    const std::string log = err.text();
    ASSERT_NE(log.find("INFO quorvanetd: home relay connected addr=NodeAddr"), std::string::npos) << log;
    const auto first = log.find("home relay connected");
    // Searching again from just past the first match finds any second record.
    EXPECT_EQ(log.find("home relay connected", first + 1), std::string::npos) << log;
    // Searched from the record onwards, so a mention of the URL in an earlier line does not count.
    EXPECT_NE(log.find(url, first), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::daemon
