// Datagrams through the relay between two clients on loopback: the relay on one thread, both
// clients on another. For each packet size, one client sends as fast as its queue takes them for
// the given seconds; prints the rate the other receives and the relay thread's CPU time per
// Gbit/s relayed. Plain TCP, then TLS (a self-signed certificate made for the run).
//
//   relay_throughput [seconds]

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "build_info.hpp"
#include "relay/client.hpp"
#include "relay/server.hpp"
#include "relay/support/tls_support.hpp"

using namespace qv;
using namespace qv::relay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Reads the thread's own CPU clock, so time used by other threads is left out. The value is a
// running total: callers subtract two readings. It is 0 if the clock cannot be had.
double thread_cpu(pthread_t t) {
    clockid_t id;
    if (pthread_getcpuclockid(t, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An io_context run by its own thread. The members are initialized in declaration order, so io and
// the guard exist before the thread enters run(), and the guard keeps run() from returning while
// there is no work.
struct Thread {
    Thread() : thread([this] { io.run(); }) {}
    // stop() leaves pending handlers unrun, and the join must come before the members go, as
    // destroying a joinable std::thread terminates the process.
    ~Thread() {
        guard.reset();
        io.stop();
        thread.join();
    }
    // Runs f on this thread and blocks the caller for its result; an exception from f comes out of
    // get(). Calling it from the thread itself would wait forever, because the posted task could
    // not start.
    template <class F>
    auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(io, [&] { task(); });
        return fut.get();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
};

// Measures one packet size. The relay and the clients are created, queried and destroyed through
// call(), on the threads that run them; the calling thread sleeps and reads the atomic counters.
void run(bool tls, std::size_t size, double seconds) {
    Thread relay_thread, client_thread;
    ServerOptions so;
    so.names = {"127.0.0.1", "localhost"};
    so.rate_bytes = 1e12;
    so.burst_bytes = 1e12;
    ClientOptions co;
    co.url = "http://127.0.0.1:0/";
    if (tls) {
        auto pki = testing::make_self_signed("localhost");
        if (!pki) std::abort();
        so.tls = *TlsServerCredentials::load(pki->cert, pki->key);
        co.tls = *TlsClientCredentials::load(pki->cert);
    }
    auto server = relay_thread.call([&] {
        auto s = std::make_unique<Server>(relay_thread.io.get_executor(), so);
        if (!s->listen(*SocketAddr::parse("127.0.0.1:0"))) std::abort();
        return s;
    });
    const auto port = relay_thread.call([&] { return server->address().port; });
    // The real port is known only after listening on port 0. With TLS the host must be localhost,
    // the name the certificate was made for.
    co.url = fmt::format("{}://{}:{}/", tls ? "https" : "http", tls ? "localhost" : "127.0.0.1", port);
    auto ka = crypto::SecretKey::generate(), kb = crypto::SecretKey::generate();
    // Written on the client thread and read on the calling one. Relaxed adds are enough, since the
    // counters publish no other data.
    std::atomic<std::uint64_t> received{0}, received_bytes{0};
    std::unique_ptr<Client> a, b;
    client_thread.call([&] {
        a = std::make_unique<Client>(client_thread.io.get_executor(), ka, co);
        b = std::make_unique<Client>(client_thread.io.get_executor(), kb, co);
        b->on_packet = [&](const NodeId&, Bytes p) {
            received.fetch_add(1, std::memory_order_relaxed);
            received_bytes.fetch_add(p.size(), std::memory_order_relaxed);
        };
        (void)a->start();
        (void)b->start();
        return 0;
    });
    // Waits about 5 s at most, 1000 turns of 5 ms, for both clients to connect.
    for (int i = 0; i < 1000 && !client_thread.call([&] { return a->connected() && b->connected(); }); ++i)
        std::this_thread::sleep_for(5ms);
    std::atomic<bool> stop{false};
    std::uint64_t sent = 0;
    asio::co_spawn(
        client_thread.io,
        [&]() -> asio::awaitable<void> {
            Bytes packet(size, 0x5a);
            asio::steady_timer t(client_thread.io);
            while (!stop.load()) {
                if (a->send(kb.public_key(), packet)) {
                    ++sent;
                    continue;
                }
                // A refused send means waiting 50 us, and that wait is what hands the thread back
                // to the clients' own work: sending what is queued and receiving on b.
                t.expires_after(50us);
                co_await t.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    // Readings are taken at both ends of the window and subtracted, so packets and CPU time from
    // before it do not count.
    const double cpu0 = thread_cpu(relay_thread.thread.native_handle());
    const auto r0 = received.load();
    const auto b0 = received_bytes.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto r1 = received.load();
    const auto b1 = received_bytes.load();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = thread_cpu(relay_thread.thread.native_handle()) - cpu0;
    // Set before a is reset on the client thread: a sender that wakes after the reset sees the
    // flag and leaves without touching a.
    stop = true;
    // With 750000 packets of 1200 B in 3 s this is 7.2 Gbit, or 2.4 Gbit/s; 1.8 s of relay CPU
    // then prints as 60% and 0.25 CPU-s per Gbit.
    const double gbits = static_cast<double>(b1 - b0) * 8 / 1e9;
    // These totals run from the server's start, so the drops printed can include some from outside
    // the window.
    const auto stats = relay_thread.call([&] { return server->stats(); });
    std::printf(
        "%-5s %6zu B  %9.0f packets/s  %6.2f Gbit/s  relay CPU %5.1f%%  %.2f CPU-s per Gbit  dropped %llu\n",
        tls ? "tls" : "plain", size, static_cast<double>(r1 - r0) / elapsed, gbits / elapsed,
        100 * cpu / elapsed, gbits > 0 ? cpu / gbits : 0.0,
        static_cast<unsigned long long>(stats.dropped_queue + stats.dropped_rate));
    std::fflush(stdout);
    // Clients and server go while their io_contexts still run, ahead of the Thread destructors
    // that stop them.
    client_thread.call([&] {
        a.reset();
        b.reset();
        return 0;
    });
    relay_thread.call([&] {
        server.reset();
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    // Six runs, each with its own relay, keys and threads; at 3 s each the windows alone take 18
    // s.
    for (bool tls : {false, true})
        for (std::size_t size : {1200u, 16000u, 60000u}) run(tls, size, seconds);
}
