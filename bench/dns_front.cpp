// The network's DNS front alone, for bench/dns_front.sh: bound on a device's address with a given
// `here`, answering until SIGINT or SIGTERM; then its cache's charge and entries
// and what its sockets to the upstream did.
//   bench_dns_front DEVICE ADDRESS HERE [PORT]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "build_info.hpp"
#include "dns/start.hpp"

int main(int argc, char** argv) {
    using namespace qv;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DEVICE ADDRESS HERE [PORT]\n", argv[0]);
        return 2;
    }
    bench::print_build_info();
    log::init();
    const auto address = IpAddr::parse(argv[2]);
    const auto here = SocketAddr::parse(argv[3]);
    if (!address || !here) {
        std::fprintf(stderr, "ADDRESS is an IP address, HERE an address and port\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's threads inherit it
    dns::FrontStart start;
    start.settings.here = *here;
    start.settings.abroad = dns::View::here();
    start.bind = {argv[1], {*address}};
    start.device = argv[1];
    if (argc > 4) start.port = static_cast<std::uint16_t>(std::atoi(argv[4]));
    auto server = dns::dns_front_start(std::move(start));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().joined().c_str());
        return 1;
    }
    std::printf("answering\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    {
        std::lock_guard lock(server->front->cache_lock);
        std::printf("cache: %zu bytes charged, %zu entries\n",
                    static_cast<std::size_t>(server->front->cache.bytes),
                    server->front->cache.entries.size());
    }
    const auto& up = *server->_tasks->upstream_counts();
    std::printf("upstream sockets: %llu opened, %llu replies taken, %llu dropped\n",
                static_cast<unsigned long long>(up.sockets.load()),
                static_cast<unsigned long long>(up.replies.load()),
                static_cast<unsigned long long>(up.dropped.load()));
    return 0;
}
