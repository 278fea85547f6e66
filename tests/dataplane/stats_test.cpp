/*
 * Checks Stats as its users see it: stats_counters pairs each name with its own field in a fixed
 * order, the debug text uses that same order, the fields sit on separate 128-byte blocks, and
 * increments from several threads all arrive. Each test builds its own Stats, so no count carries
 * over from one to the next.
 */
#include "dataplane/stats.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::dataplane {
namespace {

TEST(Stats, SeventeenInOrder) {
    Stats s;
    const auto list = stats_counters(s);
    const char* names[] = {"tx_packets",          "rx_packets",         "dropped_malformed",
                           "dropped_no_route",    "dropped_not_local",  "dropped_spoofed",
                           "dropped_apart",       "dropped_loop",       "dropped_too_large",
                           "tx_fragmented",       "rx_reassembled",     "dropped_fragments",
                           "dropped_unreachable", "dropped_queue_full", "dropped_unknown_context",
                           "dropped_io",          "icmp_sent"};
    ASSERT_EQ(list.size(), 17u);
    for (std::size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(list[i].first, names[i]);
        EXPECT_EQ(list[i].second, 0u);
    }
    // Each counter reads its own field.
    Counter* fields[] = {&s.tx_packets,          &s.rx_packets,         &s.dropped_malformed,
                         &s.dropped_no_route,    &s.dropped_not_local,  &s.dropped_spoofed,
                         &s.dropped_apart,       &s.dropped_loop,       &s.dropped_too_large,
                         &s.tx_fragmented,       &s.rx_reassembled,     &s.dropped_fragments,
                         &s.dropped_unreachable, &s.dropped_queue_full, &s.dropped_unknown_context,
                         &s.dropped_io,          &s.icmp_sent};
    // Each field gets a different amount, 1 for the first up to 17 for the last, so two swapped
    // fields or one read twice show up as a wrong number. Equal amounts would hide both.
    for (std::size_t i = 0; i < 17; ++i) fields[i]->add(i + 1);
    const auto after = stats_counters(s);
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(after[i].second, i + 1) << names[i];
}

TEST(Stats, DebugText) {
    Stats s;
    const std::string text = stats_debug_text(s);
    EXPECT_TRUE(text.starts_with("Stats { tx_packets: 0, rx_packets: 0, ")) << text;
    EXPECT_TRUE(text.ends_with(", dropped_io: 0, icmp_sent: 0 }")) << text;
    s.dropped_fragments.add(2);
    EXPECT_NE(fmt::format("{}", s).find("dropped_fragments: 2, "), std::string::npos);
}

TEST(Stats, LinesOfTheirOwn) {
    Stats s;
    EXPECT_EQ(alignof(Stats), 128u);
    const auto* base = reinterpret_cast<const char*>(&s);
    EXPECT_EQ(reinterpret_cast<const char*>(&s.tx_packets) - base, 0);
    // icmp_sent is the seventeenth counter, so sixteen blocks of 128 bytes lie before it, which
    // puts it at offset 2048. Packing the counters closer or adding one ahead of it breaks this
    // line.
    EXPECT_EQ(reinterpret_cast<const char*>(&s.icmp_sent) - base, 16 * 128);
}

TEST(Stats, ConcurrentIncrementsAllCount) {
    Stats s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) s.tx_packets.add();
        });
    // All threads are joined before the count is read; 4 threads of 50000 increments make 200000.
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.tx_packets.get(), 200000u);
}

}  // namespace
}  // namespace qv::dataplane
