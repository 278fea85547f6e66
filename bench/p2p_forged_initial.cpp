// The cost of first packets at a listener, fed to its packet dispatch directly on this thread:
// - forged: a long-header Initial of version 1 with a fresh connection id and a payload that
//   does not decrypt, as anyone can send from any source;
// - genuine, past the threshold of handshakes in progress: answered with a Retry;
// - genuine, below it: each builds a connection and answers with the server's first flight.
//
//   p2p_forged_initial [packets]

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <asio/io_context.hpp>

#include "build_info.hpp"
#include "p2p/detail/impl.hpp"

using namespace qv;
using namespace qv::p2p;
using SteadyClock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread. The packets are fed to the listener by plain calls on the main
// thread, so this takes in the whole cost of handling them.
double thread_cpu() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A version-1 Initial: flags, version, 8-byte ids, no token, a 2-byte length, then random bytes
// where the packet number and the protected payload would be; 1200 bytes in all.
std::vector<std::uint8_t> forged_initial(std::mt19937& rng) {
    std::vector<std::uint8_t> p;
    // Top bits 11 mark a long header, and the type bits 00 after them an Initial.
    p.push_back(0xc3);
    for (std::uint8_t b : {0, 0, 0, 1}) p.push_back(b);
    // Two connection ids, each a length byte and 8 random bytes, so a packet should match no
    // connection the listener already has.
    for (int side = 0; side < 2; ++side) {
        p.push_back(8);
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
    }
    p.push_back(0);  // token length
    // What follows the length field itself: 1 + 4 + 18 + 1 = 24 bytes are written so far, so 1200
    // - 24 - 2 = 1174, or 0x496. The prefix 0x40 marks a two-byte length, giving 0x44 0x96.
    std::size_t rest = 1200 - p.size() - 2;
    p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
    p.push_back(static_cast<std::uint8_t>(rest & 0xff));
    while (p.size() < 1200) p.push_back(static_cast<std::uint8_t>(rng()));
    return p;
}

// Builds the implementation object rather than the public Endpoint, because the benchmark needs
// its sockets, counters and on_datagram(). A failed start ends the process.
std::shared_ptr<detail::EndpointImpl> endpoint(asio::io_context& io, std::uint8_t k) {
    crypto::Seed seed{};
    seed.fill(k);
    EndpointConfig cfg{crypto::SecretKey::from_seed(seed),
                       {SocketAddr(asio::ip::address_v4::loopback(), 0)},
                       0,
                       std::nullopt,
                       {},
                       {},
                       {}};
    cfg.alpns.push_back(Bytes{'b', 'e', 'n', 'c', 'h'});
    auto ep = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
    if (auto st = ep->start(); !st) {
        std::fprintf(stderr, "bind: %s\n", st.error().joined().c_str());
        std::exit(1);
    }
    return ep;
}

// Key byte 1 is also that of main's first endpoint, so each listener has the id the genuine
// packets were dialled to.
std::shared_ptr<detail::EndpointImpl> listener(asio::io_context& io) { return endpoint(io, 1); }

// Collects the first datagram of n dials as raw bytes, to be replayed later. The dials go to a
// plain UDP socket that never answers, so no handshake gets any further and no listener sees the
// packets before they are timed.
std::vector<std::vector<std::uint8_t>> genuine_first_packets(asio::io_context& io, std::size_t n,
                                                             const NodeId& to) {
    auto dialler = endpoint(io, 2);
    int catcher = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof at;
    // The port in `at` is 0 for the bind; getsockname then fills in the one the kernel chose,
    // which the dials use.
    if (::bind(catcher, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(catcher, reinterpret_cast<sockaddr*>(&at), &alen) != 0) {
        std::perror("catcher");
        std::exit(1);
    }
    const SocketAddr via(asio::ip::address_v4::loopback(), ntohs(at.sin_port));
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = std::make_shared<detail::ConnImpl>(dialler, dialler->sockets.front().get(), false);
        if (!c->init_client(to, via, {Bytes{'b', 'e', 'n', 'c', 'h'}}, TransportSettings{},
                            std::chrono::seconds(10))) {
            std::fprintf(stderr, "dial %zu failed\n", i);
            std::exit(1);
        }
        // Sends the first packet straight away: the io_context is not run between this call and
        // the blocking recv.
        c->write();
        std::vector<std::uint8_t> p(2048);
        auto len = ::recv(catcher, p.data(), p.size(), 0);
        if (len <= 0) std::exit(1);
        p.resize(static_cast<std::size_t>(len));
        out.push_back(std::move(p));
        // The dial has served its purpose once its packet is caught, so it is torn down before the
        // next one starts.
        c->destroy();
    }
    ::close(catcher);
    Endpoint(dialler).close();
    // Runs the handlers that are ready after the close, without blocking, before the packets are
    // returned.
    io.poll();
    return out;
}

// Hands one packet to the listener as if it came from the network, then calls after_read() on the
// connections on_datagram() put in `touched`, so that step is part of the cost measured.
void feed(detail::EndpointImpl& ep, detail::UdpSocket* s, const std::vector<std::uint8_t>& p,
          sockaddr_in& from, int i) {
    std::vector<std::shared_ptr<detail::ConnImpl>> touched;
    // Source ports run from 1024 to 61023 and then repeat: i = 59999 gives 61023, i = 60000 gives
    // 1024 again.
    from.sin_port = htons(static_cast<std::uint16_t>(1024 + i % 60000));
    ep.on_datagram(s, p.data(), p.size(), reinterpret_cast<const sockaddr*>(&from), sizeof from, touched);
    for (auto& c : touched) c->after_read();
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    asio::io_context io;
    crypto::Seed seed{};
    seed.fill(1);
    EndpointConfig cfg{crypto::SecretKey::from_seed(seed),
                       {SocketAddr(asio::ip::address_v4::loopback(), 0)},
                       0,
                       std::nullopt,
                       {},
                       {},
                       {}};
    cfg.alpns.push_back(Bytes{'b', 'e', 'n', 'c', 'h'});
    auto ep = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
    if (auto st = ep->start(); !st) {
        std::fprintf(stderr, "bind: %s\n", st.error().joined().c_str());
        return 1;
    }
    auto* sock = ep->sockets.front().get();
    // A fixed seed, so each run feeds the same packets.
    std::mt19937 rng(3);
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(static_cast<std::size_t>(n));
    // All packets are made before the clock starts, so the cost of generating them stays out of
    // the figures.
    for (int i = 0; i < n; ++i) packets.push_back(forged_initial(rng));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::shared_ptr<detail::ConnImpl>> touched;
    const auto dropped0 = ep->dropped;
    const double cpu0 = thread_cpu();
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < n; ++i) {
        from.sin_port = htons(static_cast<std::uint16_t>(1024 + i % 60000));  // a new source each time
        ep->on_datagram(sock, packets[static_cast<std::size_t>(i)].data(),
                        packets[static_cast<std::size_t>(i)].size(), reinterpret_cast<const sockaddr*>(&from),
                        sizeof from, touched);
        for (auto& c : touched) c->after_read();
        touched.clear();
        // Every 256th packet gives queued handlers a turn, so their work does not pile up and is
        // counted in the time.
        if (i % 256 == 0) io.poll();
    }
    // Whatever is still ready runs before the clock stops.
    io.poll();
    const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = thread_cpu() - cpu0;
    std::size_t live = 0;
    // The map goes by connection id, so this counts entries, and a connection held under two ids
    // counts twice.
    for (auto& [k, c] : ep->by_cid) live += c->state == detail::ConnImpl::State::handshaking;
    std::printf("forged first packets: %d\n", n);
    // With 20,000 packets in 0.1 s of wall time this prints 5.00 us per packet and 200 k/s.
    std::printf("  per packet: %.2f us wall, %.2f us cpu (%.0f k/s on one thread)\n", wall / n * 1e6,
                cpu / n * 1e6, n / wall / 1e3);
    std::printf("  dropped: %llu, connection ids still held: %zu (handshaking entries %zu)\n",
                static_cast<unsigned long long>(ep->dropped - dropped0), ep->by_cid.size(), live);

    // Genuine first packets: dials from another endpoint towards a socket that only catches them.
    const int g = std::min(n, 2000);
    // Dialled to the first endpoint's id, which the listeners below share. The same packets serve
    // both rounds.
    auto genuine = genuine_first_packets(io, static_cast<std::size_t>(g), ep->id);
    for (bool retry : {true, false}) {
        // A new listener for each round, so handshakes left from the Retry round do not count
        // towards the other.
        auto lis = listener(io);
        // With both limits out of reach, no packet of this round meets the threshold, and each
        // goes on to build a connection.
        if (!retry) lis->retry_threshold = lis->max_half_open = SIZE_MAX;
        auto* ls = lis->sockets.front().get();
        // Past the threshold only: the first ones build the handshakes that reach it.
        std::size_t skip = retry ? std::min(lis->retry_threshold, genuine.size()) : 0;
        // Fed before the clock starts: these bring the listener up to its threshold, so the timed
        // loop sees only packets past it.
        for (std::size_t i = 0; i < skip; ++i) feed(*lis, ls, genuine[i], from, static_cast<int>(i));
        const double c0 = thread_cpu();
        const auto w0 = SteadyClock::now();
        for (std::size_t i = skip; i < genuine.size(); ++i)
            feed(*lis, ls, genuine[i], from, static_cast<int>(i));
        const double w = std::chrono::duration<double>(SteadyClock::now() - w0).count();
        const double c = thread_cpu() - c0;
        // If the threshold is no lower than the number of packets, all of them went into the
        // warm-up; there is nothing to divide by and no line is printed.
        if (genuine.size() > skip) {
            const auto m = static_cast<double>(genuine.size() - skip);
            std::printf("genuine first packets, %s: %.0f\n",
                        retry ? "answered with a Retry" : "each building a connection", m);
            std::printf("  per packet: %.2f us wall, %.2f us cpu; retries sent %llu, handshakes %zu\n",
                        w / m * 1e6, c / m * 1e6, static_cast<unsigned long long>(lis->retries_sent),
                        lis->handshaking);
        }
        Endpoint(lis).close();
        // Lets the closed listener's ready handlers run before the next round begins.
        io.poll();
    }
    return 0;
}
