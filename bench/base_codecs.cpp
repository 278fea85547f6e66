// Speed of the base and crypto codecs that large inputs go through: IP prefix text (sets of up
// to 100000 lines), base32 (chain text), BLAKE3, and key-field point decoding.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/base32.hpp"
#include "base/ip.hpp"
#include "build_info.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"

namespace {

// Runs f once and returns the wall time in seconds. The callables leave their results in variables
// of main that are printed or used later, so the measured work has a visible effect.
template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    qv::bench::print_build_info();
    // A fixed seed gives the same inputs in each run, which keeps figures from two builds
    // comparable.
    std::mt19937 rng(1);
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
        // Alternates the two families. Odd entries are IPv6 /64 prefixes under 2001:db8 with bytes
        // 4 to 7 random and the host half zero. Even ones are IPv4 /24 prefixes with the last byte
        // masked off, so no host bits are set.
        if (i % 2) {
            std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
            for (int k = 4; k < 8; ++k) b[k] = static_cast<std::uint8_t>(rng());
            lines.push_back(qv::IpPrefix(qv::IpAddr::v6(b), 64).to_string());
        } else {
            lines.push_back(qv::IpPrefix(qv::IpAddr::v4(static_cast<std::uint32_t>(rng()) & 0xffffff00u), 24)
                                .to_string());
        }
    }
    std::size_t ok = 0;
    double t = seconds([&] {
        for (int round = 0; round < 10; ++round)
            for (const auto& l : lines) ok += qv::IpPrefix::parse(l).has_value();
    });
    // t covers ten passes over the 100000 lines, hence t / 10 for one pass. If all parse in 0.5 s,
    // this prints 2.0 M prefixes/s and 50 ms.
    std::printf("IpPrefix::parse: %.1f M prefixes/s (%zu parsed; 100000 take %.2f ms)\n", ok / t / 1e6, ok,
                t / 10 * 1e3);
    std::size_t chars = 0;
    t = seconds([&] {
        for (int round = 0; round < 10; ++round)
            for (const auto& l : lines) chars += qv::IpPrefix::parse(l)->to_string().size();
    });
    std::printf("IpPrefix parse + to_string: %.1f M/s (%zu chars)\n", 1e6 / t / 1e6, chars);

    // One MiB, so the number of rounds divided by the seconds is already the rate in MiB per
    // second.
    qv::Bytes data(1 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string text;
    t = seconds([&] {
        for (int i = 0; i < 20; ++i) text = qv::base32_encode(data);
    });
    std::printf("base32_encode: %.0f MB/s\n", 20.0 / t);
    t = seconds([&] {
        // The rate counts decoded bytes, not characters of text. ok was printed earlier, so adding
        // to it here only keeps the result in use.
        for (int i = 0; i < 20; ++i) ok += qv::base32_decode(text)->size();
    });
    std::printf("base32_decode: %.0f MB/s\n", 20.0 / t);

    qv::crypto::Hash h{};
    t = seconds([&] {
        for (int i = 0; i < 200; ++i) h = qv::crypto::blake3(data);
    });
    std::printf("blake3: %.0f MB/s (%02x)\n", 200.0 / t, h[0]);

    // Random bytes need not encode a curve point, so the test meets both keys that decode and keys
    // that do not.
    std::vector<qv::crypto::PublicKey> keys(20000);
    for (auto& k : keys)
        for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    std::size_t points = 0;
    t = seconds([&] {
        for (const auto& k : keys) points += qv::crypto::is_point(k);
    });
    std::printf("is_point: %.0f k keys/s (%zu of %zu decode)\n", keys.size() / t / 1e3, points, keys.size());
    return 0;
}
