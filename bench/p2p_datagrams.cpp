// First a raw loop: 1200-byte UDP datagrams one way, one datagram per message, in batches
// of sendmmsg and recvmmsg, the yardstick. Then one QUIC connection, 1200-byte datagrams one
// way, then one stream: rate, throughput and CPU time of each side. Runs between two network
// namespaces joined by a veth pair when root, on loopback otherwise. Each side has its own
// thread; each phase runs the given number of seconds.
//
//   p2p_datagrams [seconds] [congestion: cubic|newreno|bbr|bbr2|none] [noraw]
//
// "noraw" leaves the raw loop out (to profile the endpoint alone).

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <cstring>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "build_info.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/support/netns.hpp"

using namespace qv;
using namespace qv::p2p;
using Clock = std::chrono::steady_clock;

// The sender's connect() must offer the same label that make() puts in the endpoint's list.
const Bytes kLabel{'b', 'e', 'n', 'c', 'h'};

namespace {

double thread_cpu() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

crypto::SecretKey key(std::uint8_t n) {
    crypto::Seed s{};
    s.fill(n);
    return crypto::SecretKey::from_seed(s);
}

// A socket belongs to the network namespace its thread is in when it is created, so main calls
// this while an Inside guard for that side is alive. Port 0 lets the kernel choose; a failed bind
// ends the process.
std::shared_ptr<Endpoint> make(asio::io_context& io, std::uint8_t k, const std::string& ip,
                               TransportSettings ts) {
    EndpointConfig cfg{key(k), {SocketAddr(asio::ip::make_address(ip), 0)}, 0, std::nullopt, {}, ts, {}};
    cfg.alpns.push_back(kLabel);
    auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
    if (!ep) {
        std::fprintf(stderr, "bind: %s\n", ep.error().joined().c_str());
        std::exit(1);
    }
    return *ep;
}

// Datagrams from b to a over plain UDP sockets: what the kernel and the link give one
// sender thread and one receiver thread, without QUIC.
void raw_loop(qv::p2p::testing::NetnsPair* pair, const std::string& ip_a, int seconds) {
    int rx = -1, tx = -1;
    {
        // The guard is entered only when there is a pair, and its scope ends right after the
        // socket is made. The socket keeps its namespace afterwards, so the rest of the function
        // can run outside it.
        std::optional<qv::p2p::testing::NetnsPair::Inside> in;
        if (pair) in.emplace(pair->a);
        rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    {
        std::optional<qv::p2p::testing::NetnsPair::Inside> in;
        if (pair) in.emplace(pair->b);
        tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    // 8 MiB for each buffer. The FORCE options go past the system's limits but need the network
    // admin capability; without it the calls fail and the default sizes stay.
    int size = 8 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    // The receiver wakes at least every 100 ms on a quiet socket to look at `stop`; without the
    // timeout it could block in recvmmsg and the join would never return.
    timeval tv{0, 100'000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zeroed, so the port is 0 and the kernel picks one at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip_a.c_str(), &addr.sin_addr);
    if (::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("raw bind");
        return;
    }
    // Writes the chosen port back into addr, which is then the address tx connects to.
    socklen_t len = sizeof addr;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    // With tx connected, the message headers below can leave the destination address null.
    if (::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("raw connect");
        return;
    }
    constexpr int kBatch = 32;
    constexpr std::size_t kSize = 1200;
    // Relaxed order is enough for this flag: the plain `received` and `rx_cpu` are written only by
    // the receiver and read here after join(), which orders them.
    std::atomic<bool> stop{false};
    std::uint64_t received = 0, sent = 0;
    double rx_cpu = 0, tx_cpu = 0;
    std::thread receiver([&] {
        std::vector<std::uint8_t> bufs(kBatch * 2048);
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        double cpu0 = thread_cpu();
        while (!stop.load(std::memory_order_relaxed)) {
            // The headers are filled in again before each call because recvmmsg writes its results
            // into them. Each slot is 2048 bytes, so a 1200-byte datagram fits whole.
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {bufs.data() + i * 2048, 2048};
                std::memset(&msgs[i], 0, sizeof msgs[i]);
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // Blocks for the first datagram only, then takes what is already queued: with 5
            // waiting it returns 5, not 32. A timeout returns -1 and adds nothing.
            int n = ::recvmmsg(rx, msgs, kBatch, MSG_WAITFORONE, nullptr);
            if (n > 0) received += static_cast<std::uint64_t>(n);
        }
        rx_cpu = thread_cpu() - cpu0;
    });
    std::vector<std::uint8_t> payload(kSize, 0xab);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    // The kernel only reads the payload, so all 32 messages can point at one buffer, and the
    // headers are set up once, outside the timed loop.
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {payload.data(), kSize};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    double cpu0 = thread_cpu();
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        // May accept fewer than 32 messages; only the accepted ones are counted.
        int n = ::sendmmsg(tx, msgs, kBatch, 0);
        if (n > 0) sent += static_cast<std::uint64_t>(n);
    }
    // Taken before the sleep below, so the pause does not lower the rates.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    tx_cpu = thread_cpu() - cpu0;
    // Gives the receiver time to read what is still queued in its socket before it is told to
    // stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    receiver.join();
    ::close(rx);
    ::close(tx);
    // Both rates divide by the sending time: 1,000,000 received in 5 s is 200,000 datagrams/s, and
    // times 1200 bytes and 8 bits 1.92 Gbit/s.
    std::printf("raw UDP: sent %llu, received %llu in %.2f s: %.0f datagrams/s, %.2f Gbit/s of payload\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received), secs,
                received / secs, received * kSize * 8.0 / secs / 1e9);
    std::printf(
        "  CPU: sender %.2f s (%.0f%% of a core), receiver %.2f s (%.0f%%); %.2f us per datagram both sides\n",
        tx_cpu, 100 * tx_cpu / secs, rx_cpu, 100 * rx_cpu / secs,
        received ? (tx_cpu + rx_cpu) / received * 1e6 : 0.0);
}

// Counters of one end of the QUIC connection. The receiver's are written on thread `ta` and the
// sender's on the main thread; the plain CPU fields rely on main reading them only after
// ta.join().
struct Side {
    std::atomic<std::uint64_t> dgrams{0}, dgram_bytes{0}, stream_bytes{0};
    double cpu_dgram = 0, cpu_stream = 0;
};

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    TransportSettings ts;
    ts.congestion = CongestionControl::cubic;
    if (argc > 2) {
        std::string c = argv[2];
        // A name not listed here falls back to cubic, the same as giving none.
        ts.congestion = c == "newreno" ? CongestionControl::reno
                        : c == "bbr"   ? CongestionControl::bbr
                        : c == "bbr2"  ? CongestionControl::bbr2
                        : c == "none"  ? CongestionControl::none
                                       : CongestionControl::cubic;
    }
    ts.datagram_queue = 4096;
    // 16 MiB for a stream and 64 MiB for the connection, so with the single stream of this run the
    // stream's own window is the tighter limit.
    ts.stream_window = 16u << 20;
    ts.connection_window = 64u << 20;

    std::unique_ptr<qv::p2p::testing::NetnsPair> pair;
    std::string ip_a = "127.0.0.1", ip_b = "127.0.0.1";
    if (::geteuid() == 0) {
        pair = std::make_unique<qv::p2p::testing::NetnsPair>();
        if (pair->ok) {
            ip_a = pair->addr4('a');
            ip_b = pair->addr4('b');
        } else {
            pair.reset();
        }
    }
    // Prints the controller asked for and the one applied_congestion() reports for it, since the
    // two may differ.
    std::printf("p2p_datagrams: %s, %d s per phase, congestion %s (runs %s)\n",
                pair ? "two network namespaces over veth" : "loopback", seconds,
                std::string(congestion_name(ts.congestion)).c_str(),
                std::string(congestion_name(applied_congestion(ts.congestion))).c_str());

    // Runs to its end before the endpoints exist, so the yardstick and the QUIC phases do not
    // compete for CPU.
    if (!(argc > 3 && std::string(argv[3]) == "noraw")) raw_loop(pair.get(), ip_a, seconds);

    // One context per side, so that each can run on its own thread. Neither runs until the end of
    // main, so the setup below needs no locking.
    asio::io_context io_a, io_b;
    std::shared_ptr<Endpoint> a, b;
    {
        std::optional<qv::p2p::testing::NetnsPair::Inside> in;
        if (pair) in.emplace(pair->a);
        a = make(io_a, 1, ip_a, ts);
    }
    {
        std::optional<qv::p2p::testing::NetnsPair::Inside> in;
        if (pair) in.emplace(pair->b);
        b = make(io_b, 2, ip_b, ts);
    }
    // Built after the bind, because a's port is known only then.
    NodeAddr to_a{a->id(), a->bound_sockets(), {}};
    Side rx, tx;
    double rx_cpu0 = 0;
    const auto phase = std::chrono::seconds(seconds);
    double dgram_seconds = 0, stream_seconds = 0;

    // Receiver: count datagrams, then read the stream.
    asio::co_spawn(
        io_a,
        [&]() -> asio::awaitable<void> {
            auto in = co_await a->accept();
            if (!in) co_return;
            auto conn = in->connection;
            // Datagrams are drained by a coroutine of their own while this one waits for the
            // stream. It holds its own copy of `conn` and ends when read_datagram() fails.
            asio::co_spawn(
                io_a,
                [&, conn]() -> asio::awaitable<void> {
                    for (;;) {
                        auto d = co_await conn->read_datagram();
                        if (!d) co_return;
                        // The CPU baseline is set at the first datagram, which leaves the
                        // handshake out. Both coroutines run on io_a's one thread, so the plain
                        // rx_cpu0 needs no lock.
                        if (rx.dgrams.load(std::memory_order_relaxed) == 0) rx_cpu0 = thread_cpu();
                        rx.dgrams.fetch_add(1, std::memory_order_relaxed);
                        rx.dgram_bytes.fetch_add(d->size(), std::memory_order_relaxed);
                    }
                },
                asio::detached);
            // A QUIC peer learns of a stream only when frames for it arrive, so this returns once
            // the sender has gone on to the stream phase, and the CPU used up to here is put down
            // to datagrams.
            auto s = co_await conn->accept_stream();
            if (!s) co_return;
            rx.cpu_dgram = thread_cpu() - rx_cpu0;
            std::vector<std::uint8_t> buf(256 * 1024);
            double cpu0 = 0;
            bool first = true;
            for (;;) {
                auto n = co_await (*s)->read(buf);
                // Zero bytes is the end of the stream, which the sender's finish() brings about.
                if (!n || *n == 0) break;
                if (first) {
                    cpu0 = thread_cpu();
                    first = false;
                }
                rx.stream_bytes.fetch_add(*n, std::memory_order_relaxed);
            }
            rx.cpu_stream = thread_cpu() - cpu0;
            // Waits for the sender to close the connection; closing the endpoint after that lets
            // io_a.run() come to an end.
            co_await conn->closed();
            a->close();
        },
        asio::detached);

    // Sender.
    asio::co_spawn(
        io_b,
        [&]() -> asio::awaitable<void> {
            auto c = co_await b->connect(to_a, kLabel, {}, ts);
            if (!c) {
                std::fprintf(stderr, "connect: %s\n", c.error().joined().c_str());
                b->close();
                co_return;
            }
            auto conn = *c;
            std::printf("max datagram size %zu, rtt %lld us\n", conn->max_datagram_size(),
                        static_cast<long long>(conn->rtt().value_or(std::chrono::microseconds(0)).count()));
            // One shared buffer, as the data plane passes its packets.
            proto::PacketBuffer d = proto::PacketBuffer::copy_of(Bytes(1200, 0xab));
            // 1200-byte datagrams need a path MTU above the 1200-byte minimum: wait for discovery.
            for (int i = 0; i < 200 && conn->max_datagram_size() < d.size(); ++i) {
                // Looks again every 5 ms, 200 times at most, so the wait is bounded at about one
                // second.
                asio::steady_timer t(io_b, std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
            std::printf("max datagram size after path MTU discovery %zu\n", conn->max_datagram_size());
            double cpu0 = thread_cpu();
            auto start = Clock::now();
            auto rx0 = rx.dgrams.load();
            std::uint64_t sent = 0;
            while (Clock::now() - start < phase) {
                // Tops the backlog up to 1024 datagrams. When one is refused the inner loop stops,
                // and the next attempt comes after the yield below.
                while (conn->queued_datagrams() < 1024) {
                    if (!conn->send_datagram(d)) break;
                    ++sent;
                }
                // The endpoint's own handlers share this thread; without giving them a turn here,
                // nothing would take datagrams off the queue.
                co_await asio::post(io_b, asio::use_awaitable);
            }
            dgram_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            tx.cpu_dgram = thread_cpu() - cpu0;
            tx.dgrams = sent;
            (void)rx0;
            // Stream phase.
            auto s = co_await conn->open_stream();
            if (!s) co_return;
            Bytes chunk(256 * 1024, 0x5c);
            cpu0 = thread_cpu();
            start = Clock::now();
            // write() is awaited, so the endpoint can work while a chunk is held back. A chunk
            // counts as sent once its write succeeds.
            while (Clock::now() - start < phase) {
                auto w = co_await (*s)->write(chunk);
                if (!w) break;
                tx.stream_bytes += chunk.size();
            }
            (void)(*s)->finish();
            // Time and CPU are taken before the wait for the tail, so that wait does not count
            // against the stream.
            stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            tx.cpu_stream = thread_cpu() - cpu0;
            // Let the tail be acknowledged before closing.
            asio::steady_timer t(io_b, std::chrono::milliseconds(300));
            co_await t.async_wait(asio::use_awaitable);
            // This is what ends the receiver's wait on closed().
            conn->close(0, "done");
            b->close();
        },
        asio::detached);

    double rx_cpu_total = 0;
    // The receiver gets a thread of its own and the sender keeps the main one, which is what lets
    // thread_cpu() tell the two sides apart.
    std::thread ta([&] {
        io_a.run();
        rx_cpu_total = thread_cpu();
    });
    io_b.run();
    ta.join();

    double rx_dgram_cpu = rx.cpu_dgram;
    double rx_stream_cpu = rx.cpu_stream;
    auto n = rx.dgrams.load();
    // Datagrams that arrived, over the seconds the sender spent sending: the rate is of delivery,
    // and what was lost shows only as the gap between sent and received.
    double rate = n / dgram_seconds;
    double gbit = rx.dgram_bytes.load() * 8.0 / dgram_seconds / 1e9;
    std::printf("datagrams: sent %llu, received %llu in %.2f s: %.0f datagrams/s, %.2f Gbit/s of payload\n",
                static_cast<unsigned long long>(tx.dgrams.load()), static_cast<unsigned long long>(n),
                dgram_seconds, rate, gbit);
    std::printf(
        "  CPU: sender %.2f s (%.0f%% of a core), receiver %.2f s (%.0f%%); %.2f us per datagram both sides\n",
        tx.cpu_dgram, 100 * tx.cpu_dgram / dgram_seconds, rx_dgram_cpu, 100 * rx_dgram_cpu / dgram_seconds,
        n ? (tx.cpu_dgram + rx_dgram_cpu) / n * 1e6 : 0.0);
    double sgbit = rx.stream_bytes.load() * 8.0 / stream_seconds / 1e9;
    std::printf("stream: %.1f MiB in %.2f s: %.2f Gbit/s; CPU sender %.2f s, receiver %.2f s\n",
                rx.stream_bytes.load() / 1048576.0, stream_seconds, sgbit, tx.cpu_stream, rx_stream_cpu);
    (void)rx_cpu_total;
    return 0;
}
