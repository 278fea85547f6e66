// The loopback proxy's CONNECT tunnel against a direct loopback connection: 1 GiB (or the MiB
// given) from a server on 127.0.0.1 read by a client, once straight and once through the proxy
// (the proxy's upstream connection marked, as in the daemon: run as root). The proxy has a thread
// of its own, as it has the daemon's runtime; the server and the client share another.
//
//   bench_local_proxy [MiB]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "build_info.hpp"
#include "streams/local_proxy.hpp"

using namespace qv;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> send_all(tcp::acceptor& acceptor, std::size_t bytes) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        std::string chunk(256 * 1024, 'x');
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t n = std::min(left, chunk.size());
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), kTuple);
            if (wec) break;
            left -= n;
        }
        s.shutdown(tcp::socket::shutdown_send);
    }
}

// Seconds to read everything the server sends, through the proxy at `proxy` when not 0.
asio::awaitable<double> fetch(std::uint16_t server, std::uint16_t proxy, std::string credential) {
    tcp::socket s(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    co_await s.async_connect({asio::ip::address_v4::loopback(), proxy ? proxy : server}, asio::use_awaitable);
    if (proxy) {
        const std::string head =
            fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nProxy-Authorization: {}\r\n\r\n", server,
                        credential);
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
        std::string reply(39, '\0');  // "HTTP/1.1 200 Connection established\r\n\r\n"
        co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
        if (!reply.starts_with("HTTP/1.1 200")) throw std::runtime_error("the proxy refused: " + reply);
    }
    std::string buf(256 * 1024, '\0');
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
    }
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
    bench::print_build_info();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the proxy marks its upstream sockets\n");
        return 1;
    }
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const std::size_t bytes = mib << 20;
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(io, send_all(acceptor, bytes), asio::detached);
    asio::io_context proxy_io(1);
    auto work = asio::make_work_guard(proxy_io);
    std::thread proxy_thread([&] { proxy_io.run(); });
    auto proxy = streams::local_proxy_start(proxy_io.get_executor(), nullptr);
    if (!proxy) {
        std::fprintf(stderr, "%s\n", proxy.error().joined().c_str());
        return 1;
    }
    // The credential from the URL, as the endpoint's client makes it.
    const std::string& url = (*proxy)->url();
    const auto at = url.find('@');
    const std::string user_pass = url.substr(7, at - 7);
    const std::string credential = "Basic " + base64_encode(as_bytes(user_pass));
    const std::uint16_t server = acceptor.local_endpoint().port();
    auto run = [&](std::uint16_t through) {
        auto f = asio::co_spawn(io, fetch(server, through, credential), asio::use_future);
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        return f.get();
    };
    const double direct = run(0), proxied = run((*proxy)->port());
    const double gib = static_cast<double>(bytes) / (1 << 30);
    std::printf(
        "%zu MiB over loopback: direct %.2f Gbit/s, through the proxy %.2f Gbit/s, proxy/direct %.2f\n", mib,
        gib * 8.59 / direct, gib * 8.59 / proxied, direct / proxied);
    (*proxy)->stop();
    work.reset();
    proxy_thread.join();
    return 0;
}
