// The cost of a forged first packet at a listener: a long-header Initial of version 1 with a
// fresh connection id and a payload that does not decrypt, as anyone can send from any source.
// Feeds the listener's packet dispatch directly on this thread and prints the time per packet.
//
//   p2p_forged_initial [packets]

#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <asio/io_context.hpp>

#include "p2p/detail/impl.hpp"

using namespace qv;
using namespace qv::p2p;
using Clock = std::chrono::steady_clock;

namespace {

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
    p.push_back(0xc3);
    for (std::uint8_t b : {0, 0, 0, 1}) p.push_back(b);
    for (int side = 0; side < 2; ++side) {
        p.push_back(8);
        for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
    }
    p.push_back(0);  // token length
    std::size_t rest = 1200 - p.size() - 2;
    p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
    p.push_back(static_cast<std::uint8_t>(rest & 0xff));
    while (p.size() < 1200) p.push_back(static_cast<std::uint8_t>(rng()));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    asio::io_context io;
    crypto::Seed seed{};
    seed.fill(1);
    EndpointConfig cfg{crypto::SecretKey::from_seed(seed), {SocketAddr(asio::ip::address_v4::loopback(), 0)}, 0,
                       std::nullopt, {}, {}, {}};
    cfg.alpns.push_back(Bytes{'b', 'e', 'n', 'c', 'h'});
    auto ep = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
    if (auto st = ep->start(); !st) {
        std::fprintf(stderr, "bind: %s\n", st.error().joined().c_str());
        return 1;
    }
    auto* sock = ep->sockets.front().get();
    std::mt19937 rng(3);
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) packets.push_back(forged_initial(rng));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::shared_ptr<detail::ConnImpl>> touched;
    const auto dropped0 = ep->dropped;
    const double cpu0 = thread_cpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        from.sin_port = htons(static_cast<std::uint16_t>(1024 + i % 60000));  // a new source each time
        ep->on_datagram(sock, packets[static_cast<std::size_t>(i)].data(), packets[static_cast<std::size_t>(i)].size(),
                        reinterpret_cast<const sockaddr*>(&from), sizeof from, touched);
        for (auto& c : touched) c->after_read();
        touched.clear();
        if (i % 256 == 0) io.poll();
    }
    io.poll();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = thread_cpu() - cpu0;
    std::size_t live = 0;
    for (auto& [k, c] : ep->by_cid) live += c->state == detail::ConnImpl::State::handshaking;
    std::printf("forged first packets: %d\n", n);
    std::printf("  per packet: %.2f us wall, %.2f us cpu (%.0f k/s on one thread)\n", wall / n * 1e6, cpu / n * 1e6,
                n / wall / 1e3);
    std::printf("  dropped: %llu, connection ids still held: %zu (handshaking entries %zu)\n",
                static_cast<unsigned long long>(ep->dropped - dropped0), ep->by_cid.size(), live);
    return 0;
}
