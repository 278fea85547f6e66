// The router choice by measurement, replayed over simulated days of 10 s samples:
//   - two routers within ±5 ms of each other (jitter on both): the number of moves (goal 0);
//   - a router 40 ms better than the current one: the moves and when (goal: once, after 120 s
//     and a quiet moment);
//   - the cost of one pass with 2 and with 16 routers.
//
//   bench_router_choice [days]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "build_info.hpp"
#include "daemon/gate/choose.hpp"

using namespace qv;
using namespace qv::daemon::gate;
using namespace std::chrono_literals;

namespace {

// Feeds made-up measurements to choose_pass and carries its answer forward, so each pass starts
// from the router the previous one settled on. A Replay keeps the chooser, the device's choice,
// the simulated clock and the current router together; main makes a fresh one for each scenario
// and each router count, so nothing leaks between them. The simulated clock moves only inside
// pass, and real time is read only for the cost figure. The exit status is 0 only when the first
// scenario made no move and the second made exactly one.
struct Replay {
    Chooser chooser;
    DeviceChoice device;
    Instant now = Instant(std::chrono::hours(1000));
    std::optional<std::string> current = "r1";
    int moves = 0;
    // -1 means no move yet; a real first move is at least 10 s after the start, so the two can't
    // be confused.
    std::chrono::seconds first_move{-1};

    void pass(std::vector<Seen> seen, std::optional<std::chrono::nanoseconds> idle, Instant t0) {
        // The clock moves before the choice, so the first pass is at t0 + 10 s and a move on pass
        // 12 counts as 120 s.
        now += 10s;
        const auto out = choose_pass(chooser, device, now, Measured{std::move(seen), idle}, current, true);
        if (out.moved) {
            ++moves;
            if (first_move.count() < 0)
                first_move = std::chrono::duration_cast<std::chrono::seconds>(now - t0);
            current = out.to;
        }
    }
};

Seen seen(const char* name, double ms, std::uint64_t sent) {
    return Seen{name, true, std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)), false, sent, 0};
}

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    const int days = argc > 1 ? std::atoi(argv[1]) : 1;
    // One day is 8640 passes. An argument that reads as 0 gives no passes, so the second scenario
    // can't move and the exit status is 1.
    const long passes = static_cast<long>(days) * 86400 / 10;
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> jitter(-5.0, 5.0);
    std::bernoulli_distribution busy(0.5);

    Replay close;
    const Instant t0 = close.now;
    for (long i = 0; i < passes; ++i) {
        const auto sent = static_cast<std::uint64_t>(i) * 100;
        // Each time lies within 5 ms of 30, so in a single pass the two can be almost 10 ms apart.
        close.pass({seen("r1", 30 + jitter(rng), sent), seen("r2", 30 + jitter(rng), sent)},
                   busy(rng) ? std::optional(1s) : std::nullopt, t0);
    }
    std::printf("two routers within ±5 ms, %d day(s) of 10 s samples: %d moves (goal 0)\n", days,
                close.moves);

    Replay better;
    const Instant t1 = better.now;
    for (long i = 0; i < passes; ++i) {
        const auto sent = static_cast<std::uint64_t>(i) * 100;
        // r1 stays between 55 and 65 ms and r2 between 15 and 25, so r2 leads by at least 30 ms in
        // every pass.
        better.pass({seen("r1", 60 + jitter(rng), sent), seen("r2", 20 + jitter(rng), sent)},
                    busy(rng) ? std::optional(1s) : std::nullopt, t1);
    }
    std::printf(
        "a router 40 ms better: %d move(s), the first %lld s after the start (goal: 1, after 120 s)\n",
        better.moves, static_cast<long long>(better.first_move.count()));

    for (int routers : {2, 16}) {
        Replay r;
        const Instant t2 = r.now;
        std::vector<Seen> list;
        for (int i = 0; i < routers; ++i) list.push_back(seen(i == 0 ? "r1" : "rx", 30, 0));
        // The first entry must stay r1, Replay's starting router; the others become r2 up to r16,
        // so no name repeats.
        for (int i = 1; i < routers; ++i)
            list[static_cast<std::size_t>(i)].name = "r" + std::to_string(i + 1);
        const int n = 100000;
        const auto start = std::chrono::steady_clock::now();
        // The list is passed by value, so the figure includes copying it on every pass.
        for (int i = 0; i < n; ++i) r.pass(list, std::nullopt, t2);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        std::printf("one pass over %d routers: %.2f µs\n", routers,
                    static_cast<double>(ns.count()) / n / 1000.0);
    }
    return close.moves == 0 && better.moves == 1 ? 0 : 1;
}
