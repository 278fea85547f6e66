// Two loopback TCP connections joined by the kernel's splice: every byte each way arrives, in
// order, each half-close reaches the far side, and a reset ends both directions with its error;
// the same once no descriptor is left for a pipe, when the relay copies instead.

#include "streams/socket_splice.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "streams/support/streams.hpp"

namespace qv::streams::testing {
namespace {

using p2p::testing::run_async;

// A client and a server, each connected on loopback to its side of the relay under test.
struct Joined {
    tcp::socket client, near, far, server;
    Status relayed;

    // Closes the relay's sockets when it ends, as its owner does.
    asio::awaitable<void> relay() {
        relayed = co_await splice_both(near, far);
        near.close();
        far.close();
    }
};

asio::awaitable<std::pair<tcp::socket, tcp::socket>> connected_pair(asio::io_context& io) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket near(io);
    co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto far = co_await acceptor.async_accept(asio::use_awaitable);
    co_return std::pair{std::move(near), std::move(far)};
}

asio::awaitable<std::unique_ptr<Joined>> joined(asio::io_context& io) {
    auto [client, near] = co_await connected_pair(io);
    auto [far, server] = co_await connected_pair(io);
    co_return std::make_unique<Joined>(std::move(client), std::move(near), std::move(far), std::move(server));
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Writes `bytes`, shuts its writing half and reads until the far side's end.
asio::awaitable<std::string> talk(tcp::socket& s, const std::string& bytes) {
    using namespace asio::experimental::awaitable_operators;
    std::string got;
    auto send = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
    };
    auto receive = [&]() -> asio::awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            got.append(buf.data(), n);
            if (ec) co_return;
        }
    };
    co_await (send() && receive());
    co_return got;
}

// Takes every free descriptor below a lowered limit, so that no pipe can be made; gives them back.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(SocketSplice, CarriesBothWaysAndEachHalfClose) {
    for (const bool pipes : {true, false}) {
#if defined(__SANITIZE_ADDRESS__)
        // UBSan's vptr check probes the vtable's memory by writing it into a pipe of its own; with
        // every descriptor taken that pipe fails and it reports std::error_category as no object
        // of its type. The plain build runs this case.
        if (!pipes) continue;
#endif
        SCOPED_TRACE(pipes ? "through pipes" : "no descriptor for a pipe: copied");
        const std::string up = random_bytes(3 << 20, 1), down = random_bytes((1 << 20) + 7, 2);
        run_async([&](asio::io_context& io) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto j = co_await joined(io);
            std::optional<NoDescriptorsLeft> starved;
            if (!pipes) starved.emplace();
            std::string at_server, at_client;
            auto c = [&]() -> asio::awaitable<void> { at_client = co_await talk(j->client, up); };
            auto s = [&]() -> asio::awaitable<void> { at_server = co_await talk(j->server, down); };
            co_await (j->relay() && c() && s());
            EXPECT_TRUE(j->relayed) << j->relayed.error().joined();
            EXPECT_TRUE(at_server == up) << at_server.size() << " bytes of " << up.size();
            EXPECT_TRUE(at_client == down) << at_client.size() << " bytes of " << down.size();
        });
    }
}

TEST(SocketSplice, OneSidesEndLeavesTheOtherDirectionFlowing) {
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto j = co_await joined(io);
        auto& [client, near, far, server, relayed] = *j;
        auto exchange = [&]() -> asio::awaitable<void> {
            client.shutdown(tcp::socket::shutdown_send);
            std::array<char, 1> one;
            auto [ec, n] = co_await server.async_read_some(asio::buffer(one), kTuple);
            EXPECT_EQ(ec, asio::error::eof);
            // The server answers after the client's end; the answer still arrives.
            const std::string answer = random_bytes(200000, 3);
            co_await asio::async_write(server, asio::buffer(answer), asio::use_awaitable);
            server.shutdown(tcp::socket::shutdown_send);
            std::string got(answer.size(), '\0');
            co_await asio::async_read(client, asio::buffer(got), asio::use_awaitable);
            EXPECT_TRUE(got == answer);
        };
        co_await (j->relay() && exchange());
        EXPECT_TRUE(relayed);
    });
}

TEST(SocketSplice, AResetEndsBothDirectionsWithItsError) {
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto j = co_await joined(io);
        auto& [client, near, far, server, relayed] = *j;
        auto reset = [&]() -> asio::awaitable<void> {
            co_await asio::async_write(client, asio::buffer(std::string("abc")), asio::use_awaitable);
            std::string got(3, '\0');
            co_await asio::async_read(server, asio::buffer(got), asio::use_awaitable);
            EXPECT_EQ(got, "abc");
            client.set_option(asio::socket_base::linger(true, 0));
            client.close();
            // The server's side is shut too once the relay gives up.
            std::array<char, 16> buf;
            asio::error_code ec;
            while (!ec)
                std::tie(ec, std::ignore) = co_await server.async_read_some(asio::buffer(buf), kTuple);
        };
        co_await (j->relay() && reset());
        EXPECT_FALSE(relayed);
        if (!relayed) {
            EXPECT_NE(relayed.error().joined().find("reset"), std::string::npos) << relayed.error().joined();
        }
    });
}

}  // namespace
}  // namespace qv::streams::testing
