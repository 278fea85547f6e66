// The datagram fate ring against a plain map of every id: whatever it still tells is right,
// a datagram in flight is never forgotten while fewer than its maximum are, and it stays
// small while few are.

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "p2p/detail/datagram_queues.hpp"

namespace qv::p2p::detail {
namespace {

TEST(FateRingSize, GrowsWithTheDatagramsInFlight) {
    struct Case {
        std::size_t in_flight;  // the most written and not yet settled at any time
        std::size_t capacity;   // what the ring ends at
    };
    const Case cases[] = {{1, FateRing::kInitial}, {100, FateRing::kInitial}, {400, 512}, {3000, 4096}};
    for (const auto& k : cases) {
        std::mt19937 rng(static_cast<unsigned>(k.in_flight));
        FateRing r;
        std::map<std::uint64_t, DatagramFate> settled;
        std::vector<std::uint64_t> flying;
        std::uint64_t next = 1;
        EXPECT_EQ(r.capacity(), 0u);
        for (int step = 0; step < 50'000; ++step) {
            if (flying.size() < k.in_flight && (flying.empty() || rng() % 4 != 0)) {
                r.sent(next, false);
                flying.push_back(next++);
            } else {
                std::size_t i = rng() % std::min<std::size_t>(flying.size(), 8);  // settled about in order
                auto f = rng() % 2 ? DatagramFate::acked : DatagramFate::lost;
                r.record(flying[i], f);
                settled[flying[i]] = f;
                flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (step % 500 == 0) {
                for (auto id : flying) ASSERT_EQ(r.lookup(id).state, FateRing::State::pending) << k.in_flight;
                for (auto it = settled.lower_bound(next > 5000 ? next - 5000 : 0); it != settled.end();
                     ++it) {
                    auto a = r.lookup(it->first);
                    ASSERT_NE(a.state, FateRing::State::pending) << k.in_flight << " id " << it->first;
                    if (a.state == FateRing::State::known) {
                        ASSERT_EQ(a.fate, it->second) << k.in_flight;
                    }
                }
            }
        }
        EXPECT_EQ(r.capacity(), k.capacity) << k.in_flight;
    }
}

// Once nothing is in flight, the datagrams still without a fate are lost, each packet of them
// counted once; fates already known stay, and nothing is left pending.
TEST(FateRingPending, LosingThePendingOnesCountsTheirPackets) {
    struct Case {
        const char* name;
        std::vector<bool> joined;          // per datagram 1, 2, …: shares the packet before it
        std::vector<std::uint64_t> acked;  // fates known before
        std::size_t packets;               // what lose_pending() counts
    };
    const Case cases[] = {
        {"none pending", {false, true}, {1, 2}, 0},
        {"one packet of two", {false, true}, {}, 1},
        {"the second of a packet acked", {false, true, false}, {2}, 2},
        {"the first of a packet acked", {false, true, false}, {1}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FateRing r;
        for (std::size_t i = 0; i < k.joined.size(); ++i) r.sent(i + 1, k.joined[i]);
        for (auto id : k.acked) r.record(id, DatagramFate::acked);
        EXPECT_EQ(r.pending(), k.joined.size() - k.acked.size());
        EXPECT_EQ(r.lose_pending(), k.packets);
        EXPECT_EQ(r.pending(), 0u);
        for (std::uint64_t id = 1; id <= k.joined.size(); ++id) {
            const bool acked = std::find(k.acked.begin(), k.acked.end(), id) != k.acked.end();
            auto a = r.lookup(id);
            EXPECT_EQ(a.state, FateRing::State::known);
            EXPECT_EQ(a.fate, acked ? DatagramFate::acked : DatagramFate::lost) << id;
        }
    }
}

}  // namespace
}  // namespace qv::p2p::detail
