#include "daemon/api/server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace qv::daemon::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOwner = 4242;  // the socket's owner in these tests: neither root nor nobody

// Answers status, members and chain; refuses the rest with a text; never finishes a ping (until
// the test ends), which stands for a handler that takes as long as it likes.
class FakeHandler : public RequestHandler {
public:
    asio::awaitable<HandlerResult> handle(ipc::Request request, bool privileged) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back({std::string(ipc::request_tag(request)), privileged});
        }
        if (std::holds_alternative<ipc::req::Status>(request)) {
            ipc::NodeInfo n;
            n.version = "v";
            n.endpoint_id = "e";
            co_return ipc::Reply{ipc::Boxed<ipc::NodeInfo>(n)};
        }
        if (std::holds_alternative<ipc::req::Chain>(request)) co_return ipc::Reply{ipc::ChainReply{"a\nb"}};
        if (std::holds_alternative<ipc::req::Reload>(request))
            co_return ipc::Reply{ipc::ReloadInfo{{}, {}, 0, {}}};
        if (std::holds_alternative<ipc::req::Ping>(request)) {
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       std::chrono::hours(1));  // until it is stopped
            asio::error_code ec;
            co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            pings_ended.fetch_add(1);
            co_return std::unexpected(std::string("fake: ping stopped"));
        }
        co_return std::unexpected(std::string("fake: not here"));
    }
    std::vector<std::pair<std::string, bool>> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> calls;
    std::atomic<int> pings_ended{0};
};

const std::string kStatusAnswer =
    R"({"ok":{"reply":"status","version":"v","endpoint_id":"e","network":null,"membership":null,)"
    R"("interface":null,"ipv4":null,"ipv6":null,"sockets":[],"relays":[],"uptime_ms":0,"peers":0,)"
    R"("peers_connected":0,"counters":[],"forwarding":[],"routes":[],"dns":[],"net":null,"socks":null,)"
    R"("access":null,"router":null,"links":null,"state_dir":null,"left":[],"attachment":null}})"
    "\n";

// A socket in a temporary folder, a server behind it on two threads, and blocking clients.
class ApiServer : public testing::Test {
protected:
    void start(ServerLimits limits) {
        log::init(*log::Filter::parse(std::getenv("QV_TEST_LOG") ? std::getenv("QV_TEST_LOG") : ""), false);
        char tmpl[] = "/tmp/qv-api-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        path_ = dir_ / "api.sock";
        handler_ = std::make_shared<FakeHandler>();
        server_ = Server::create(handler_, kOwner, limits);
        acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(path_.string()));
        ::chmod(path_.c_str(), 0666);
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                for (;;) {
                    asio::error_code ec;
                    auto s = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                    server_->serve(std::move(s));
                }
            },
            asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_) t.join();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    int connect_client() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        timeval limit{20, 0};  // a hung server fails the test instead of hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }
    // Everything the server sends until it closes.
    static std::string read_all(int fd) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sends `bytes`, optionally shuts the sending side, and returns what comes back.
    std::string exchange(std::string_view bytes, bool shut = false) const {
        const int fd = connect_client();
        if (fd < 0) return "<no connection>";
        send_all(fd, bytes);
        if (shut) ::shutdown(fd, SHUT_WR);
        std::string got = read_all(fd);
        ::close(fd);
        return got;
    }
    // Forks a child that runs as `uid`, connects to the server and exits with what `child(fd,
    // out)` returns, `out` being the write end of a pipe whose read end is put in `*from_child`.
    // Only system calls in the child: the parent has other threads.
    template <class Child>
    pid_t fork_client_as(uid_t uid, int* from_child, Child child) const {
        int pipefd[2];
        if (::pipe(pipefd) != 0) return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipefd[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
            ::_exit(child(fd, pipefd[1]));
        }
        ::close(pipefd[1]);
        *from_child = pipefd[0];
        return pid;
    }
    // The same as `exchange` from a child process running as `uid`.
    std::string exchange_as(uid_t uid, const std::string& bytes) const {
        int from_child = -1;
        const pid_t pid = fork_client_as(uid, &from_child, [&](int fd, int out) {
            // A connection the server closes at once may be gone before the request is written:
            // no SIGPIPE, and the empty answer is read below.
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent != static_cast<ssize_t>(bytes.size()) &&
                !(sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
                return 4;
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                if (::write(out, buf, static_cast<std::size_t>(n)) != n) return 5;
            }
            return 0;
        });
        if (pid < 0) return "<no pipe>";
        std::string got = read_all(from_child);
        ::close(from_child);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "<child failed " + std::to_string(status) + ">";
        return got;
    }
    // A child running as `uid` that connects and then waits, silent, until it is killed; returns
    // once it is connected.
    pid_t hold_as(uid_t uid) const {
        int from_child = -1;
        const pid_t pid = fork_client_as(uid, &from_child, [](int fd, int out) {
            if (::write(out, "x", 1) != 1) return 4;
            char c;
            while (::read(fd, &c, 1) > 0) {
            }
            ::pause();
            return 0;
        });
        if (pid < 0) return -1;
        char c;
        const bool connected = ::read(from_child, &c, 1) == 1;
        ::close(from_child);
        return connected ? pid : -1;
    }
    void wait_for_open(std::size_t n) const {
        for (int i = 0; i < 2000 && server_->open_connections() != n; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(server_->open_connections(), n);
    }

    asio::io_context io_;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    fs::path dir_, path_;
    std::shared_ptr<FakeHandler> handler_;
    std::shared_ptr<Server> server_;
};

TEST_F(ApiServer, OneLineEachWay) {
    start({});
    const struct {
        std::string sent;
        bool shut;
        std::string answer;
    } cases[] = {
        {"{\"request\":\"status\"}\n", false, kStatusAnswer},
        // No line feed: the end of input ends the line.
        {R"({"request":"status"})", true, kStatusAnswer},
        {"", true, "{\"error\":\"bad request: EOF while parsing a value at line 1 column 0\"}\n"},
        {"\n", false, "{\"error\":\"bad request: EOF while parsing a value at line 2 column 0\"}\n"},
        // Only the first line counts; the second is never looked at.
        {"{\"request\":\"status\"}\n{\"request\":\"chain\"}\n", false, kStatusAnswer},
        {"{\"request\":\"status\"} {\"request\":\"peers\"}\n", false,
         "{\"error\":\"bad request: trailing characters at line 1 column 22\"}\n"},
        {"{\"x\":1}\n", false, "{\"error\":\"bad request: missing field `request` at line 1 column 7\"}\n"},
        {"{\"request\":\"chain\"}\n", false, "{\"ok\":{\"reply\":\"chain\",\"chain\":\"a\\nb\"}}\n"},
        {"{\"request\":\"links\"}\n", false, "{\"error\":\"fake: not here\"}\n"},
        // Root may send what changes the node.
        {"{\"request\":\"reload\"}\n", false,
         "{\"ok\":{\"reply\":\"reloaded\",\"added\":[],\"removed\":[],\"kept\":0,\"needs_restart\":[]}}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.sent, c.shut), c.answer) << c.sent;
    // The bad lines never reached the handler; root's requests came as privileged.
    const auto seen = handler_->seen();
    ASSERT_EQ(seen.size(), 6u);
    for (const auto& [tag, privileged] : seen) EXPECT_TRUE(privileged) << tag;
}

TEST_F(ApiServer, ALineOverTheLimitIsCutAndRefused) {
    start({});
    const std::size_t limit = 1 << 20;
    const std::string head = R"({"request":"status","x":")";
    std::string big = head + std::string(limit + 4096 - head.size(), 'a') + "\"}\n";
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    std::thread writer([&] { send_all(fd, big); });
    const std::string got = read_all(fd);
    writer.join();
    ::close(fd);
    EXPECT_EQ(got, "{\"error\":\"bad request: EOF while parsing a string at line 1 column 1048576\"}\n");
    EXPECT_TRUE(handler_->seen().empty());
}

TEST_F(ApiServer, AnIdleClientIsClosedUnanswered) {
    ServerLimits limits;
    limits.request_time = 200ms;  // the rule under test, shortened
    start(limits);
    EXPECT_EQ(exchange(""), "");
    EXPECT_EQ(exchange(R"({"request":"status")"), "");  // half a line, then silence
    EXPECT_TRUE(handler_->seen().empty());
    // The server still answers the next one.
    EXPECT_EQ(exchange("{\"request\":\"status\"}\n"), kStatusAnswer);
}

TEST_F(ApiServer, APeerThatLeavesEarlyHarmsNoOther) {
    start({});
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_client();
        ASSERT_GE(fd, 0);
        send_all(fd, "{\"request\":\"status\"}\n");
        ::close(fd);  // before the answer can be read
    }
    wait_for_open(0);
    EXPECT_EQ(exchange("{\"request\":\"status\"}\n"), kStatusAnswer);
}

TEST_F(ApiServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    ServerLimits limits;
    limits.connections = 4;
    start(limits);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(connect_client());
    wait_for_open(4);
    // The fifth is closed without an answer, even though it sends a whole request.
    EXPECT_EQ(exchange("{\"request\":\"status\"}\n"), "");
    EXPECT_EQ(server_->refused_connections(), 1u);
    // The held ones are served as usual, and their slots come free.
    send_all(held[0], "{\"request\":\"status\"}\n");
    EXPECT_EQ(read_all(held[0]), kStatusAnswer);
    ::close(held[0]);
    wait_for_open(3);
    EXPECT_EQ(exchange("{\"request\":\"status\"}\n"), kStatusAnswer);
    for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
    wait_for_open(0);
}

class ApiServerAsRoot : public ApiServer {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    }
};

TEST_F(ApiServerAsRoot, OtherUsersCannotTakeTheLastSlots) {
    ServerLimits limits;
    limits.connections = 4;
    limits.reserved = 1;
    start(limits);
    std::vector<pid_t> holders;
    for (int i = 0; i < 3; ++i) holders.push_back(hold_as(kNobody));
    for (pid_t p : holders) ASSERT_GT(p, 0);
    wait_for_open(3);
    // Another user's connection is closed at once; root's and the owner's still get through.
    EXPECT_EQ(exchange_as(kNobody, "{\"request\":\"status\"}\n"), "");
    EXPECT_EQ(exchange("{\"request\":\"status\"}\n"), kStatusAnswer);
    // The answered connection's slot comes free once the server has seen it close, which can
    // be after the client read its answer: with it still counted, the owner's would be the fifth.
    wait_for_open(3);
    EXPECT_EQ(exchange_as(kOwner, "{\"request\":\"status\"}\n"), kStatusAnswer);
    EXPECT_EQ(server_->refused_connections(), 1u);
    for (pid_t p : holders) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    wait_for_open(0);
}

TEST_F(ApiServerAsRoot, PrivilegedRequestsNeedRootOrTheOwner) {
    ServerLimits limits;
    limits.unprivileged_time = 300ms;  // the bound under test, shortened
    start(limits);
    const std::string refused = "{\"error\":\"this request requires root or the daemon's user\"}\n";
    const struct {
        uid_t uid;
        std::string sent;
        std::string answer;
    } cases[] = {
        {kNobody, "{\"request\":\"reload\"}\n", refused},
        {kNobody, "{\"request\":\"join\",\"ticket\":\"t\"}\n", refused},
        {kNobody, "{\"request\":\"leave\"}\n", refused},
        {kNobody, "{\"request\":\"restarting\"}\n", refused},
        {kNobody, "{\"request\":\"status\"}\n", kStatusAnswer},
        {kNobody, "{\"request\":\"publish\",\"chain\":\"c\"}\n", "{\"error\":\"fake: not here\"}\n"},
        // A handler that does not finish is cut off for an unprivileged peer.
        {kNobody, "{\"request\":\"ping\",\"peer\":\"a\",\"timeout_ms\":100000}\n",
         "{\"error\":\"the daemon did not finish this request within 300ms\"}\n"},
        // The socket's owner is privileged.
        {kOwner, "{\"request\":\"reload\"}\n",
         "{\"ok\":{\"reply\":\"reloaded\",\"added\":[],\"removed\":[],\"kept\":0,\"needs_restart\":[]}}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange_as(c.uid, c.sent), c.answer) << c.uid << " " << c.sent;
    const std::vector<std::pair<std::string, bool>> want = {{"status", false},
                                                            {"publish", false},
                                                            {"ping", false},
                                                            {"reload", true}};
    EXPECT_EQ(handler_->seen(), want);
    // The ping cut off was asked to stop, and stopped: nothing keeps running for it.
    for (int i = 0; i < 2000 && handler_->pings_ended.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(handler_->pings_ended.load(), 1);
}

}  // namespace
}  // namespace qv::daemon::api
