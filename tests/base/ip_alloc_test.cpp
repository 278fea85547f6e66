// Sets of up to 100000 prefixes are parsed line by line: parsing must not allocate.

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "base/ip.hpp"

namespace {
// Goes up on each call of the operator new below. The tests compare it before and after their
// loops, so what they set up earlier does not count.
std::atomic<long> allocations{0};
}

// Replaces the global operator for the whole program. malloc(0) may return null, which would pass
// for exhausted memory, so a request for zero bytes asks for one.
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Must match the malloc above, hence free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv {
namespace {

TEST(IpPrefix, ParsesWithoutAllocating) {
    const std::string_view texts[] = {"10.1.2.0/24",        "2001:db8:1234:5678::/64",
                                      "::ffff:1.2.3.4/128", "1:2:3:4:5:6:7:8/128",
                                      "not a prefix",       "300.1.1.1/8"};
    long before = allocations.load();
    int parsed = 0;
    for (int round = 0; round < 100; ++round)
        for (auto t : texts) parsed += IpPrefix::parse(t).has_value();
    EXPECT_EQ(allocations.load(), before);
    // Four of the six texts are valid, over 100 rounds; the two bad ones must be refused without
    // allocating either.
    EXPECT_EQ(parsed, 400);
}

TEST(IpPrefix, WritesTextWithoutAllocating) {
    const auto a = *IpPrefix::parse("10.1.2.0/24");
    const auto b = *IpPrefix::parse("2001:adb8:1234:5678:9abc:def0:1234:5678/128");
    std::array<char, IpPrefix::text_max> buf;
    long before = allocations.load();
    std::size_t written = 0;
    for (int round = 0; round < 100; ++round) written += a.write_text(buf).size() + b.write_text(buf).size();
    EXPECT_EQ(allocations.load(), before);
    // The texts are 11 and 43 characters long; the second has eight full groups, seven colons and
    // "/128".
    EXPECT_EQ(written, 100u * (11 + 43));
}

}  // namespace
}  // namespace qv
