// The local API server under load: 64 clients at once, each asking again and again on a new
// connection (as the command line does), against a handler that answers from memory: `status`,
// and `members` of a network of 1000 members. Prints p50 and p99 of the time from connect to
// the whole answer, and the rate. The server runs on 4 threads, as a daemon on a small machine.
// Each request is asked twice: answered on the connection's thread, and answered on an owner of
// one thread of its own, as the daemon's handler hands every request's work to the node's owner
// (the packet thread): the difference is the cost of that hop.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "build_info.hpp"
#include "daemon/api/server.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

class MemoryHandler : public daemon::api::RequestHandler {
public:
    explicit MemoryHandler(std::optional<asio::any_io_executor> owner = std::nullopt)
        : owner_(std::move(owner)) {
        status_.version = "0.1.0";
        status_.endpoint_id = std::string(64, 'a');
        status_.network = std::string(64, 'b');
        status_.membership = ipc::MembershipInfo{true, "node0", 1000, 1000};
        status_.counters = {{"tx_packets", 1}, {"rx_packets", 2}};
        members_.network = std::string(64, 'b');
        members_.height = 1000;
        for (int i = 0; i < 1000; ++i) {
            ipc::MemberInfo m;
            m.name = fmt::format("member{}", i);
            m.endpoint_id = std::string(64, 'c');
            m.ipv6 = *IpAddr::parse(fmt::format("fd00::{:x}", i + 1));
            m.ipv4 = IpAddr::v4(static_cast<std::uint32_t>(0x64400000 + i + 1));
            m.tags = {"laptop"};
            m.this_node = i == 0;
            m.status = ipc::StatusInfo{"quorvanet 0.1.0", 1000, 3600, 1500};
            members_.members.push_back(std::move(m));
        }
    }
    asio::awaitable<daemon::api::HandlerResult> handle(ipc::Request request, bool) override {
        if (!owner_) co_return answer(request);
        auto on_owner = asio::co_spawn(
            *owner_,
            [this, &request]() -> asio::awaitable<daemon::api::HandlerResult> { co_return answer(request); },
            asio::use_awaitable);
        co_return co_await std::move(on_owner);
    }

private:
    daemon::api::HandlerResult answer(const ipc::Request& request) const {
        if (std::holds_alternative<ipc::req::Members>(request)) return ipc::Reply{members_};
        return ipc::Reply{ipc::Boxed<ipc::NodeInfo>(status_)};
    }

    std::optional<asio::any_io_executor> owner_;
    ipc::NodeInfo status_;
    ipc::MembersInfo members_;
};

// One request on a new connection; the time until the server has closed after its answer.
double ask(const sockaddr_un& addr, const std::string& line, std::size_t& bytes) {
    const auto start = Clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    char buf[65536];
    bytes = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void run(const sockaddr_un& addr, const char* name, const std::string& line, int clients, int each) {
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::size_t> sizes(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = times[static_cast<std::size_t>(c)];
            for (int i = 0; i < each; ++i)
                mine.push_back(ask(addr, line, sizes[static_cast<std::size_t>(c)]));
        });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
        return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))];
    };
    std::printf(
        "%-14s %d clients x %d: answer %zu bytes, p50 %.0f us, p99 %.0f us, max %.0f us, %.0f requests/s\n",
        name, clients, each, sizes[0], pct(0.50), pct(0.99), all.back(),
        static_cast<double>(all.size()) / secs);
}

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
    const int each = argc > 2 ? std::atoi(argv[2]) : 200;
    char tmpl[] = "/tmp/qv-bench-api-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    const std::string path = (dir / "api.sock").string();

    // The owner: one thread, as the daemon's packet context.
    asio::io_context owner(1);
    auto owner_work = asio::make_work_guard(owner);
    std::thread owner_thread([&] { owner.run(); });
    for (const bool hop : {false, true}) {
        std::filesystem::remove(path);
        asio::io_context io;
        auto handler =
            hop ? std::make_shared<MemoryHandler>(owner.get_executor()) : std::make_shared<MemoryHandler>();
        auto server = daemon::api::Server::create(handler, ::geteuid());
        asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
        acceptor.listen(1024);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    asio::error_code ec;
                    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                    server->serve(std::move(s));
                }
            },
            asio::detached);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        run(addr, hop ? "status@owner" : "status", "{\"request\":\"status\"}\n", clients, each);
        run(addr, hop ? "members@owner" : "members", "{\"request\":\"members\"}\n", clients, each);
        std::printf("connections refused for the limit: %zu\n", server->refused_connections());

        io.stop();
        for (auto& t : threads) t.join();
    }
    owner_work.reset();
    owner_thread.join();
    std::filesystem::remove_all(dir);
    return 0;
}
