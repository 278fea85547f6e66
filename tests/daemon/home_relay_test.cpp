// The home-relay watcher over a real endpoint and relay on loopback: one record once the
// endpoint reaches its relay, with the node's address.

#include <unistd.h>

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/run/daemon.hpp"
#include "daemon/run/run.hpp"
#include "relay/server.hpp"

namespace qv::daemon {
namespace {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        const off_t end = ::lseek(::fileno(file_), 0, SEEK_CUR);
        for (off_t at = 0; at < end;) {
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

TEST(HomeRelayWatch, OneRecordWhenTheEndpointReachesItsRelay) {
    log::init(*log::Filter::parse("info"), false);
    StderrCapture err;
    asio::io_context io;
    relay::ServerOptions so;
    so.names = {"127.0.0.1"};
    relay::Server server(io.get_executor(), so);
    ASSERT_TRUE(server.listen(*SocketAddr::parse("127.0.0.1:0")));
    ASSERT_TRUE(server.listen_discovery(*SocketAddr::parse("127.0.0.1:0")));
    const std::string url = fmt::format("http://127.0.0.1:{}/", server.address().port);

    Daemon d(StateDir("/nonexistent"), "/x.toml", crypto::SecretKey::generate());
    d.net = io.get_executor();
    p2p::EndpointConfig cfg{d.key, {}, 0, std::nullopt, {}, {}, nullptr};
    cfg.bind.emplace_back(asio::ip::address_v4::loopback(), 0);
    p2p::RelayConfig rc;
    rc.relays = std::vector{url};
    rc.discovery_port = server.discovery_address().port;
    auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg), std::move(rc));
    ASSERT_TRUE(ep) << ep.error().joined();
    d.endpoint = *ep;
    bool done = false;
    asio::co_spawn(io, home_relay_watch_task(d), [&](std::exception_ptr) { done = true; });
    for (int i = 0; i < 500 && !done; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    d.endpoint->close();
    server.stop();
    io.run_for(std::chrono::milliseconds(50));
    const std::string log = err.text();
    ASSERT_NE(log.find("INFO quorvanetd: home relay connected addr=NodeAddr"), std::string::npos) << log;
    const auto first = log.find("home relay connected");
    EXPECT_EQ(log.find("home relay connected", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find(url, first), std::string::npos) << log;
}

}  // namespace
}  // namespace qv::daemon
