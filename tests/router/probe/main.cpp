// The home router alone, for the tests that run it in a namespace of their own: started as the
// daemon starts it, stopped by SIGTERM. The clock setter refuses as a daemon without CAP_SYS_TIME
// would, so that no test moves the host's clock.
//
//   qv-router-probe UPLINK LAN ADDRESS STATE_DIR RESOLV_CONF TIME_HOST

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "router/home_router.hpp"

using namespace qv;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: qv-router-probe UPLINK LAN ADDRESS STATE_DIR RESOLV_CONF TIME_HOST\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    log::init();
    router::HomeRouterConfig config;
    config.uplink = argv[1];
    if (std::string(argv[2]) != "-")
        config.lan = router::HomeRouterConfig::Lan{argv[2], *IpPrefix::parse(argv[3])};
    config.state_dir = argv[4];
    config.options.paths.resolv_conf = argv[5];
    config.options.public_time_host = argv[6];
    config.options.clock = router::system_wall_clock();
    config.options.clock.set = [](router::WallNanos) -> Status {
        return fail_os(EPERM, "setting the clock");
    };
    asio::io_context io;
    auto strand = asio::make_strand(io);
    int status = 0;
    std::unique_ptr<router::HomeRouter> running;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            auto r = co_await router::home_router_start(config, strand);
            if (!r) {
                std::fprintf(stderr, "Error: %s\n", r.error().joined().c_str());
                status = 1;
                signals.cancel();
                co_return;
            }
            running = std::move(*r);
            std::fprintf(stderr, "probe: started\n");
        },
        [](std::exception_ptr) {});
    signals.async_wait([&](asio::error_code, int) {
        asio::post(strand, [&] {
            if (running) running->stop();
            running.reset();
            io.stop();
        });
    });
    io.run();
    return status;
}
