/*
 * Tests the resolver layers from the outside in: the holder that swaps resolvers, the merging of
 * both address families, the system's own lookups, and the bounded queue for blocking jobs. The
 * first two use a resolver with fixed answers and so need no network. Coroutines are driven to
 * their end by run(), which lets the tests read as plain calls.
 */
#include "base/resolver.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Answers from fixed results; each reset makes a resolver of the next generation.
class Fixed final : public Resolver {
public:
    Fixed(int generation, Result<std::vector<IpAddr>> v4, Result<std::vector<IpAddr>> v6)
        : generation(generation), v4_(std::move(v4)), v6_(std::move(v6)) {}
    int generation;
    std::string format() const override { return "Fixed " + std::to_string(generation); }
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string) override { co_return v4_; }
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string) override { co_return v6_; }
    asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string) override {
        co_return fail("none");
    }
    void clear_cache() override {}
    // Leaves this object as it is and returns a new one with the same answers and the next number,
    // by which a test can tell the two apart.
    std::shared_ptr<Resolver> reset() const override {
        return std::make_shared<Fixed>(generation + 1, v4_, v6_);
    }

private:
    Result<std::vector<IpAddr>> v4_, v6_;
};

// Runs one coroutine on an io_context of its own and returns its result; get() rethrows what the
// coroutine threw. run_for returns as soon as no work is left, so the thirty seconds are a limit
// and not a wait.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run_for(std::chrono::seconds(30));
    return f.get();
}

const IpAddr kV4 = *IpAddr::parse("192.0.2.1");
const IpAddr kV6 = *IpAddr::parse("2001:db8::1");

TEST(SharedResolver, ResetSwapsWhatItHoldsAndLeavesTheOldAlone) {
    // The test keeps its own pointer to the first resolver, to look at it after the swap.
    auto first = std::make_shared<Fixed>(0, std::vector{kV4}, std::vector{kV6});
    SharedResolver shared(first);
    EXPECT_EQ(shared.format(), "Fixed 0");
    shared.reset();
    EXPECT_EQ(shared.format(), "Fixed 1");
    EXPECT_EQ(first->generation, 0);
    EXPECT_NE(shared.get(), first);
}

TEST(Resolver, BothFamiliesIpv4First) {
    struct Case {
        Result<std::vector<IpAddr>> v4, v6;
        Result<std::vector<IpAddr>> want;
    };
    // One family's failure is dropped when the other has addresses. If both fail, the IPv4 error
    // is the one reported; if both succeed with nothing, the caller gets an error and not an empty
    // list.
    const std::vector<Case> cases = {
        {std::vector{kV4}, std::vector{kV6}, std::vector{kV4, kV6}},
        {fail("v4 failed"), std::vector{kV6}, std::vector{kV6}},
        {std::vector{kV4}, fail("v6 failed"), std::vector{kV4}},
        {fail("v4 failed"), fail("v6 failed"), fail("v4 failed")},
        {std::vector<IpAddr>{}, std::vector<IpAddr>{}, fail("looking up x: no address")},
    };
    for (const auto& c : cases) {
        Fixed r(0, c.v4, c.v6);
        EXPECT_EQ(run(resolver_lookup_ip(r, "x")), c.want);
    }
}

TEST(SystemResolver, LooksUpTheHostsOwnNames) {
    SystemResolver r(SystemResolver::Limits{.threads = 1, .queue = 4});
    auto got = run(r.lookup_ipv4("localhost"));
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(*got, std::vector{*IpAddr::parse("127.0.0.1")});
    auto literal = run(r.lookup_ipv4("10.1.2.3"));
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, std::vector{*IpAddr::parse("10.1.2.3")});
    EXPECT_FALSE(run(r.lookup_txt("localhost")));
    // The new resolver keeps the limits of the old one.
    EXPECT_EQ(r.reset()->format(), "SystemResolver { threads: 1, queue: 4 }");
}

// Jobs beyond the queue are refused at once while the threads are busy.
TEST(BlockingQueue, RefusesWhenFull) {
    // One thread and room for two waiting jobs.
    BlockingQueue q(1, 2);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    std::promise<void> started;
    // This job holds the only thread until release is set, so the jobs after it have to queue.
    ASSERT_TRUE(q.submit([&, released] {
        started.set_value();
        released.wait();
        ++ran;
    }));
    // Without this wait the first job might still be in the queue and take one of the two places,
    // and the third submit would be refused.
    started.get_future().wait();
    EXPECT_TRUE(q.submit([&] { ++ran; }));
    EXPECT_TRUE(q.submit([&] { ++ran; }));
    EXPECT_FALSE(q.submit([&] { ++ran; }));
    release.set_value();
    // Polls for up to 500 times 10 ms, five seconds. Three jobs run: the held one and the two
    // queued; the refused one never does.
    for (int i = 0; i < 500 && ran.load() != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace qv
