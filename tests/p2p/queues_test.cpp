// The datagram queues and the stream send buffer, each against a plain model.

#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "p2p/detail/datagram_queues.hpp"
#include "p2p/detail/send_buffer.hpp"
#include "p2p/detail/udp.hpp"

namespace qv::p2p::detail {
namespace {

proto::PacketBuffer filled(std::size_t n, std::uint8_t v) {
    Bytes b(n, v);
    return proto::PacketBuffer::copy_of(b);
}

TEST(DatagramOutQueue, DropsTheOldestBeyondItsLimitAgreeingWithAModel) {
    std::mt19937 rng(3);
    for (std::size_t limit : {1u, 2u, 7u, 64u}) {
        DatagramOutQueue q(limit);
        std::deque<std::uint64_t> model;
        std::uint64_t next = 1;
        for (int step = 0; step < 5000; ++step) {
            if (rng() % 3 != 0) {
                auto r = q.push(filled(rng() % 50, static_cast<std::uint8_t>(next)));
                ASSERT_EQ(r.id, next);
                model.push_back(next++);
                std::optional<std::uint64_t> dropped;
                if (model.size() > limit) {
                    dropped = model.front();
                    model.pop_front();
                }
                ASSERT_EQ(r.dropped, dropped) << "limit " << limit << " step " << step;
            } else if (!model.empty()) {
                ASSERT_EQ(q.front().id, model.front());
                ASSERT_EQ(q.front().data.size() == 0 ||
                              q.front().data.data()[0] == static_cast<std::uint8_t>(model.front()),
                          true);
                q.pop();
                model.pop_front();
            }
            ASSERT_EQ(q.size(), model.size());
            ASSERT_EQ(q.next_id(), next);
        }
    }
}

// Both queues hold the caller's buffer itself, and let go of whatever leaves them.
TEST(DatagramQueues, HoldTheCallersBufferNotACopy) {
    DatagramOutQueue out(1);
    auto a = filled(10, 1), b = filled(10, 2);
    (void)out.push(a);
    EXPECT_TRUE(out.front().data.same_as(a));
    EXPECT_EQ(a.use_count(), 2u);
    (void)out.push(b);  // a gives way
    EXPECT_TRUE(a.unique());
    EXPECT_TRUE(out.front().data.same_as(b));
    out.pop();
    EXPECT_TRUE(b.unique());

    DatagramInQueue in(1, 1 << 20);
    (void)in.push(a);
    EXPECT_EQ(in.push(b), 1u);  // a dropped
    EXPECT_TRUE(a.unique());
    auto got = in.pop();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->same_as(b));
    EXPECT_EQ(b.use_count(), 2u);
}

TEST(FateRing, TellsPendingKnownAndForgotten) {
    using S = FateRing::State;
    FateRing r;
    const std::uint64_t n = FateRing::kSize;
    r.sent(1, false);
    r.sent(2, true);  // shares the packet of 1
    r.sent(3, false);
    EXPECT_EQ(r.lookup(1).state, S::pending);
    EXPECT_EQ(r.lookup(4).state, S::pending);       // not sent yet
    EXPECT_TRUE(r.record(1, DatagramFate::lost));   // first of its packet: one lost packet
    EXPECT_FALSE(r.record(2, DatagramFate::lost));  // same packet: not counted again
    EXPECT_TRUE(r.record(3, DatagramFate::acked));
    EXPECT_EQ(r.lookup(1).state, S::known);
    EXPECT_EQ(r.lookup(1).fate, DatagramFate::lost);
    EXPECT_EQ(r.lookup(3).fate, DatagramFate::acked);
    // A datagram dropped from the queue before it went out still gets its fate.
    EXPECT_TRUE(r.record(5, DatagramFate::lost));
    EXPECT_EQ(r.lookup(5).fate, DatagramFate::lost);
    // The slot of 3 is reused by 3 + n: 3 is forgotten, not "lost".
    r.sent(3 + n, false);
    EXPECT_EQ(r.lookup(3).state, S::forgotten);
    EXPECT_EQ(r.lookup(3 + n).state, S::pending);
    // A late fate of a forgotten id changes nothing.
    EXPECT_FALSE(r.record(3, DatagramFate::lost));
    EXPECT_EQ(r.lookup(3 + n).state, S::pending);
    r.record(3 + n, DatagramFate::acked);
    EXPECT_EQ(r.lookup(3 + n).fate, DatagramFate::acked);
    EXPECT_EQ(r.lookup(3).state, S::forgotten);
}

TEST(DatagramInQueue, BoundedByCountAndBytesAgreeingWithAModel) {
    struct Case {
        std::size_t count, bytes, max_size;
    };
    const Case cases[] = {{4, 1u << 20, 100}, {1000, 5000, 1400}, {16, 16 * 60000, 60000}, {3, 10, 50}};
    std::mt19937 rng(9);
    for (const auto& k : cases) {
        DatagramInQueue q(k.count, k.bytes);
        std::deque<std::size_t> model;
        std::size_t model_bytes = 0;
        for (int step = 0; step < 3000; ++step) {
            if (rng() % 4 != 0) {
                std::size_t n = rng() % (k.max_size + 1);
                std::size_t dropped = q.push(filled(n, 1));
                model.push_back(n);
                model_bytes += n;
                std::size_t want = 0;
                while (model.size() > 1 && (model.size() > k.count || model_bytes > k.bytes)) {
                    model_bytes -= model.front();
                    model.pop_front();
                    ++want;
                }
                ASSERT_EQ(dropped, want);
            } else {
                auto d = q.pop();
                ASSERT_EQ(d.has_value(), !model.empty());
                if (d) {
                    ASSERT_EQ(d->size(), model.front());
                    model_bytes -= model.front();
                    model.pop_front();
                }
            }
            ASSERT_EQ(q.size(), model.size());
            ASSERT_EQ(q.bytes(), model_bytes);
            ASSERT_LE(q.size(), k.count);
            ASSERT_TRUE(q.size() <= 1 || q.bytes() <= k.bytes);
        }
    }
}

// The send buffer against the whole stream kept in one vector: what is unsent is always the
// stream's bytes from the sent offset, and acknowledged chunks are freed.
TEST(SendBuffer, AgreesWithTheWholeStream) {
    std::mt19937 rng(21);
    for (int round = 0; round < 10; ++round) {
        SendBuffer b;
        Bytes all;
        std::vector<std::uint64_t> ends;  // stream offset after each chunk
        std::uint64_t sent = 0, acked = 0;
        for (int step = 0; step < 400; ++step) {
            switch (rng() % 3) {
            case 0: {
                Bytes d(rng() % 200'000);
                for (auto& x : d) x = static_cast<std::uint8_t>(rng());
                b.append(d);
                for (std::size_t at = 0; at < d.size(); at += SendBuffer::kChunk)
                    ends.push_back(all.size() + std::min(d.size(), at + SendBuffer::kChunk));
                all.insert(all.end(), d.begin(), d.end());
                break;
            }
            case 1: {
                std::array<ByteView, 16> views;
                std::span<ByteView> out(views.data(), 1 + rng() % 16);
                std::size_t n = b.unsent(out);
                std::uint64_t at = sent;
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_FALSE(views[i].empty());
                    ASSERT_LE(at + views[i].size(), all.size());
                    ASSERT_TRUE(std::equal(views[i].begin(), views[i].end(),
                                           all.begin() + static_cast<std::ptrdiff_t>(at)));
                    at += views[i].size();
                }
                if (n < out.size()) {
                    ASSERT_EQ(at, all.size()) << "stopped short without filling the views";
                }
                std::uint64_t take = at == sent ? 0 : rng() % (at - sent + 1);
                b.mark_sent(take, false);
                sent += take;
                break;
            }
            case 2: {
                std::uint64_t len = sent == acked ? 0 : rng() % (sent - acked + 1);
                // Now and then a repeat of an acknowledged range, which adds nothing.
                if (acked > 0 && rng() % 5 == 0) b.acknowledge(acked / 2, acked / 2);
                b.acknowledge(acked, len);
                acked += len;
                break;
            }
            }
            ASSERT_EQ(b.queued(), all.size());
            ASSERT_EQ(b.sent(), sent);
            ASSERT_EQ(b.acked(), acked);
            ASSERT_EQ(b.held(), all.size() - acked);
            // Chunks wholly acknowledged are gone, the others stay.
            std::size_t live = 0;
            for (auto e : ends) live += e > acked;
            ASSERT_EQ(b.chunks(), live);
        }
    }
}

TEST(SendBuffer, TheEndGoesOutOnceAfterTheLastByte) {
    SendBuffer b;
    EXPECT_FALSE(b.has_unsent());
    b.finish();
    EXPECT_TRUE(b.has_unsent());  // the end alone
    b.mark_sent(0, true);
    EXPECT_TRUE(b.fin_sent());
    EXPECT_FALSE(b.has_unsent());

    SendBuffer c;
    c.append(Bytes(10, 1));
    c.finish();
    c.mark_sent(4, true);  // the end cannot go before the last byte
    EXPECT_FALSE(c.fin_sent());
    c.mark_sent(6, true);
    EXPECT_TRUE(c.fin_sent());
    EXPECT_FALSE(c.has_unsent());
    c.acknowledge(0, 10);
    EXPECT_EQ(c.held(), 0u);
    EXPECT_EQ(c.chunks(), 0u);
}

// Packets of random sizes cut into GSO trains as the connection's writer does: every train
// holds packets of its first one's size but the last, which may be shorter, and together
// the trains hold every packet in order.
TEST(GsoTrain, EveryPacketButTheLastHasTheFirstOnesSize) {
    std::mt19937 rng(17);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> sizes(1 + rng() % 100);
        for (auto& n : sizes) n = rng() % 4 == 0 ? 1200 + rng() % 252 : 1452;  // mostly full, some not
        const std::size_t max_pkts = 1 + rng() % 64;
        std::vector<std::vector<std::size_t>> sent;
        std::vector<std::size_t> current;
        GsoTrain train;
        auto flush = [&] {
            if (train.count() > 0) sent.push_back(current);
            current.clear();
            train.clear();
        };
        for (auto n : sizes) {
            if (!train.accepts(n)) flush();
            train.add(n);
            current.push_back(n);
            if (train.ended() || train.count() >= max_pkts) flush();
        }
        flush();
        std::vector<std::size_t> all;
        for (auto& t : sent) {
            ASSERT_FALSE(t.empty());
            ASSERT_LE(t.size(), max_pkts);
            for (std::size_t i = 1; i + 1 < t.size(); ++i) ASSERT_EQ(t[i], t[0]) << "round " << round;
            ASSERT_LE(t.back(), t[0]) << "round " << round;
            all.insert(all.end(), t.begin(), t.end());
        }
        ASSERT_EQ(all, sizes);
    }
}

}  // namespace
}  // namespace qv::p2p::detail
