// Reads a 100000-line prefix set (three IPv4 prefixes for each IPv6 one, some comments,
// duplicates and CRLF lines) and prints how many prefixes a second the reader and the canonical
// writer get through.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "build_info.hpp"
#include "control/prefix_set.hpp"

namespace {

// Generates one text from a fixed seed, then times the parser and the canonical writer over it,
// ten rounds each, keeping the fastest round. The writer works on a set parsed outside the timing,
// so its figure holds no parsing.
std::string make_set(std::size_t lines) {
    std::mt19937 rng(11);
    std::string text;
    char buf[96];
    for (std::size_t i = 0; i < lines; ++i) {
        // Indexes 3, 7, 11 and so on are IPv6; index 7 is also a multiple of 7 and so the first
        // with a trailing comment.
        if (i % 4 == 3) {
            std::snprintf(buf, sizeof buf, "2001:db8:%x:%x::/64%s\n", static_cast<unsigned>(rng() & 0xffff),
                          static_cast<unsigned>(rng() & 0xffff), i % 7 == 0 ? "  # a comment" : "");
        } else {
            const unsigned len = 8 + rng() % 25;
            // Clears the host bits: for /24 the mask is 0xffffff00. Length 32 is taken apart
            // because shifting a 32-bit value by 32 is undefined.
            const unsigned v = static_cast<unsigned>(rng()) & (len == 32 ? ~0u : ~(0xffffffffu >> len));
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%u%s", v >> 24, (v >> 16) & 255, (v >> 8) & 255,
                          v & 255, len, i % 5 == 0 ? "\r\n" : "\n");
        }
        text += buf;
    }
    return text;
}

// The minimum is the round least disturbed by other work on the machine.
template <class F>
double best_seconds(int rounds, F f) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = std::min(best, dt.count());
    }
    return best;
}

}  // namespace

int main() {
    qv::bench::print_build_info();
    constexpr std::size_t lines = 100000;
    const std::string text = make_set(lines);
    std::size_t kept = 0;
    const double parse = best_seconds(10, [&] {
        auto set = qv::control::prefix_set_parse(text);
        if (!set) {
            std::fprintf(stderr, "%s\n", set.error().to_string().c_str());
            std::exit(1);
        }
        kept = set->prefixes.size();
    });
    // Dereferenced unchecked: the timed rounds have already parsed this same text, and they exit
    // on an error.
    const auto set = *qv::control::prefix_set_parse(text);
    std::size_t bytes = 0;
    const double write = best_seconds(10, [&] { bytes = qv::control::prefix_set_text(set.prefixes).size(); });
    std::printf("set_parse: %zu lines (%zu bytes), %zu prefixes kept\n", lines, text.size(), kept);
    // This rate counts input lines, while the writer's counts the prefixes kept.
    std::printf("  parse + sort + hash: %.2f ms, %.0f prefixes/s\n", parse * 1e3, lines / parse);
    std::printf("  canonical text:      %.2f ms, %.0f prefixes/s (%zu bytes)\n", write * 1e3, kept / write,
                bytes);
}
