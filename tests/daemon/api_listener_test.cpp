// The local API's socket at start-up: its folder and mode, a live daemon or anything else at the
// path, the file's removal with the listener that bound it, and the accept loop.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async/task_set.hpp"
#include "base/support/umask.hpp"
#include "daemon/api/listener.hpp"
#include "daemon/membership/support.hpp"

namespace qv::daemon {
namespace {

using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<api::ApiSocket> bind_at(asio::io_context& io, const fs::path& p) {
    return api::api_socket_bind(io.get_executor(), p, 200ms);
}

// The socket is open to every user, its folders to none but the daemon's user for writing: with
// a umask of 000 anyone could otherwise put a socket of their own in the daemon's place.
TEST(ApiSocket, MakesItsDirectoryAndOpensTheSocketToEveryUser) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / "run" / "quorvanet" / "d.sock";
    Result<api::ApiSocket> s = std::unexpected(Error("not bound"));
    {
        base::testing::ScopedUmask open_to_all(0);
        s = bind_at(io, p);
    }
    ASSERT_TRUE(s) << s.error().joined();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(s->owner, st.st_uid);
    EXPECT_EQ(base::testing::mode_at(dir.path() / "run"), 0755u);
    EXPECT_EQ(base::testing::mode_at(dir.path() / "run" / "quorvanet"), 0755u);
}

// The file goes with the socket that bound it, and only while the path still names that file:
// once someone removed it, another daemon's socket may be there.
TEST(ApiSocket, TheSocketFileGoesWithItsListenerButNeverAnothersFile) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / "d.sock";
    {
        auto s = bind_at(io, p);
        ASSERT_TRUE(s) << s.error().joined();
        auto moved = std::move(*s);  // a moved-from socket removes nothing
        s = std::unexpected(Error("dropped"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));

    auto first = bind_at(io, p);
    ASSERT_TRUE(first) << first.error().joined();
    ASSERT_TRUE(fs::remove(p));
    auto second = bind_at(io, p);
    ASSERT_TRUE(second) << second.error().joined();
    first = std::unexpected(Error("dropped"));
    ASSERT_TRUE(fs::exists(fs::symlink_status(p)));
    asio::local::stream_protocol::socket client(io);
    asio::error_code ec;
    client.connect(asio::local::stream_protocol::endpoint(p.string()), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(ApiSocket, ALiveDaemonIsNotTakenOver) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / "d.sock";
    auto first = bind_at(io, p);
    ASSERT_TRUE(first);
    auto second = bind_at(io, p);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().joined(), fmt::format("another quorvanetd is listening on {}", p.string()));
    // The first one still answers.
    asio::local::stream_protocol::socket client(io);
    asio::error_code ec;
    client.connect(asio::local::stream_protocol::endpoint(p.string()), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(ApiSocket, AStaleSocketIsReplacedAndAnyOtherFileIsRefusedAndKept) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / "d.sock";
    {
        // A socket file that nothing listens on any more.
        asio::local::stream_protocol::acceptor gone(io, asio::local::stream_protocol::endpoint(p.string()));
    }
    ASSERT_TRUE(fs::exists(p));
    auto s = bind_at(io, p);
    EXPECT_TRUE(s) << s.error().joined();
    s->acceptor.close();

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> others{
        {"regular file", [](const fs::path& q) { std::ofstream(q) << "keep me"; }},
        {"directory", [](const fs::path& q) { fs::create_directory(q); }},
        {"link to a regular file",
         [&](const fs::path& q) {
             std::ofstream(dir.path() / "target") << "keep me";
             fs::create_symlink(dir.path() / "target", q);
         }},
        // bind() would fail on it with "Address already in use".
        {"dangling link", [&](const fs::path& q) { fs::create_symlink(dir.path() / "nowhere", q); }},
        // Someone's link, not a socket this daemon's kind left: not removed.
        {"link to a stale socket",
         [&](const fs::path& q) {
             const fs::path stale = dir.path() / "stale.sock";
             {
                 asio::local::stream_protocol::acceptor gone(io, asio::local::stream_protocol::endpoint(
                                                                     stale.string()));
             }
             fs::create_symlink(stale, q);
         }},
    };
    for (const auto& c : others) {
        const fs::path q = dir.path() / ("other-" + std::to_string(&c - others.data()));
        c.make(q);
        auto r = bind_at(io, q);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().joined(), fmt::format("{} is there and is not a socket: move it away or give "
                                                  "another --socket path",
                                                  q.string()))
            << c.name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(q))) << c.name << " was removed";
    }
    std::ifstream kept(dir.path() / "other-0");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

// A listener that takes no connections (its queue full) still counts as a live daemon, and the
// probe gives up on it within its limit instead of holding up the start.
TEST(ApiSocket, AListenerThatDoesNotAcceptIsNotTakenOverNorWaitedForEver) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / "d.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(c);
            break;
        }
        queued.push_back(c);
    }
    auto r = bind_at(io, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), fmt::format("another quorvanetd is listening on {}", p.string()));
    EXPECT_TRUE(fs::exists(p));
    for (int c : queued) ::close(c);
    ::close(listener);
}

TEST(ApiSocket, APathTooLongForASocketAddressFailsInTheBind) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / std::string(120, 's');
    auto r = bind_at(io, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), fmt::format("binding {}", p.string()));
}

using LocalSocket = asio::local::stream_protocol::socket;

// The accept loop on a new socket with `handler`, and `client` on a connection to it; then the
// loop is stopped, and `*loop_ended` says whether it ended.
void accept_loop_with(api::ConnectionHandler handler,
                      std::function<asio::awaitable<void>(LocalSocket&)> client, bool* loop_ended) {
    TempDir dir;
    asio::io_context io;
    const fs::path p = dir.path() / "d.sock";
    auto s = bind_at(io, p);
    ASSERT_TRUE(s);
    async::TaskSet tasks(io.get_executor());
    tasks.spawn(api::api_accept_loop(std::move(*s), std::move(handler)));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            LocalSocket c(io);
            co_await c.async_connect(asio::local::stream_protocol::endpoint(p.string()), asio::use_awaitable);
            co_await client(c);
            EXPECT_TRUE(fs::exists(p));
            co_await tasks.stop_and_wait();
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << "the stopped loop left its socket file";
            *loop_ended = true;
        },
        asio::detached);
    io.run();
}

TEST(ApiSocket, TheAcceptLoopClosesConnectionsWithoutAHandlerAndEndsWhenCancelled) {
    bool closed_at_once = false;
    bool loop_ended = false;
    ASSERT_NO_FATAL_FAILURE(accept_loop_with(
        nullptr,
        [&](LocalSocket& c) -> asio::awaitable<void> {
            char byte;
            asio::error_code ec;
            co_await c.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            closed_at_once = ec == asio::error::eof;
        },
        &loop_ended));
    EXPECT_TRUE(closed_at_once);
    EXPECT_TRUE(loop_ended);
}

TEST(ApiSocket, AHandlerGetsEachConnectionWithItsPeer) {
    std::optional<api::ApiPeer> seen;
    api::ConnectionHandler handler = [&](LocalSocket sock, api::ApiPeer peer) -> asio::awaitable<void> {
        seen = peer;
        const char reply[] = "ok";
        co_await asio::async_write(sock, asio::buffer(reply, 2), asio::use_awaitable);
    };
    std::string got;
    bool loop_ended = false;
    ASSERT_NO_FATAL_FAILURE(accept_loop_with(
        handler,
        [&](LocalSocket& c) -> asio::awaitable<void> {
            char buf[8];
            auto n = co_await c.async_read_some(asio::buffer(buf), asio::use_awaitable);
            got.assign(buf, n);
        },
        &loop_ended));
    EXPECT_EQ(got, "ok");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->uid, ::geteuid());
    EXPECT_TRUE(seen->privileged);  // the socket's owner, or root
    EXPECT_TRUE(loop_ended);
}

}  // namespace
}  // namespace qv::daemon
