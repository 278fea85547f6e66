/*
 * Builds ICMP error packets and meters them with a token bucket. icmp_error_reply picks a builder
 * by the IP version nibble; the builder first turns away packets that may not be answered, then
 * writes an IP header with the addresses swapped, an ICMP header and the quote. Each checksum is
 * computed once the bytes it covers are in place. The limiter is separate: its caller takes a
 * token before building and gives it back if the builder declines.
 */
#include "dataplane/icmp.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/endian.hpp"
#include "proto/checksum.hpp"

namespace qv::dataplane {

namespace {

constexpr std::size_t v4_quote = 548;
constexpr std::size_t v6_quote = 1232;

using proto::fold;

std::uint64_t sum_words(ByteView b, std::uint64_t sum = 0) { return proto::ones_sum(b, sum); }

bool v4_no_answer_address(const std::uint8_t* a) {
    const bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool all = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    return zero || all || (a[0] & 0xf0) == 0xe0 || a[0] == 127;
}

std::optional<proto::PacketBuffer> reply_v4(ByteView p, IcmpError e) {
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The check below keeps the
    // fixed offsets inside the packet.
    const std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
    if (h < 20 || p.size() < h) return std::nullopt;
    if (p[9] == 1 && p.size() > h) {
        const std::uint8_t type = p[h];
        if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) return std::nullopt;
    }
    // The mask drops the flag bits, so a first fragment with just "more fragments" set (0x20,
    // 0x00) is still answered.
    if (((p[6] & 0x1f) << 8 | p[7]) != 0) return std::nullopt;
    if (v4_no_answer_address(p.data() + 12) || v4_no_answer_address(p.data() + 16)) return std::nullopt;
    const bool too_big = e.kind == IcmpError::Kind::too_big;
    // Code 4 means "fragmentation needed but Don't Fragment set", so it needs that flag (0x40) in
    // the packet.
    if (too_big && !(p[6] & 0x40)) return std::nullopt;

    const std::size_t q = std::min(p.size(), v4_quote);
    return proto::PacketBuffer::make(28 + q, [&](std::span<std::uint8_t> out) {
        std::uint8_t* r = out.data();
        // Also zeroes both checksum fields, which must count as zero while their sums are taken.
        std::memset(r, 0, 28);
        r[0] = 0x45;
        store_be16(r + 2, static_cast<std::uint16_t>(28 + q));
        r[8] = 64;
        r[9] = 1;
        std::memcpy(r + 12, p.data() + 16, 4);
        std::memcpy(r + 16, p.data() + 12, 4);
        store_be16(r + 10, internet_checksum({r, 20}));
        r[20] = 3;
        r[21] = too_big ? 4 : 1;
        if (too_big) store_be16(r + 26, e.mtu);
        std::memcpy(r + 28, p.data(), q);
        store_be16(r + 22, internet_checksum({r + 20, 8 + q}));
    });
}

std::optional<proto::PacketBuffer> reply_v6(ByteView p, IcmpError e) {
    if (p.size() < 40) return std::nullopt;
    if (p.size() > 40 && p[6] == 58 && p[40] < 128) return std::nullopt;
    const bool src_zero = std::all_of(p.begin() + 8, p.begin() + 24, [](std::uint8_t b) { return b == 0; });
    if (src_zero || p[8] == 0xff || p[24] == 0xff) return std::nullopt;

    const bool too_big = e.kind == IcmpError::Kind::too_big;
    const std::size_t q = std::min(p.size(), v6_quote);
    const std::size_t upper = 8 + q;
    return proto::PacketBuffer::make(40 + upper, [&](std::span<std::uint8_t> out) {
        std::uint8_t* r = out.data();
        std::memset(r, 0, 48);
        r[0] = 0x60;
        store_be16(r + 4, static_cast<std::uint16_t>(upper));
        r[6] = 58;
        r[7] = 64;
        std::memcpy(r + 8, p.data() + 24, 16);
        std::memcpy(r + 24, p.data() + 8, 16);
        r[40] = too_big ? 2 : 1;
        r[41] = too_big ? 0 : 3;
        // The MTU field is 32 bits wide at offset 44; the value fills its low half and the memset
        // left the high half zero.
        if (too_big) store_be16(r + 46, e.mtu);
        std::memcpy(r + 48, p.data(), q);
        // Pseudo-header: both addresses, the upper-layer length and the next header, as 32-bit words.
        std::uint64_t sum = sum_words({r + 8, 32});
        // A full quote gives upper = 8 + 1232 = 1240, which adds 0 + 1240 + 58 = 1298.
        sum += (upper >> 16) + (upper & 0xffff) + 58;
        store_be16(r + 42, fold(sum_words({r + 40, upper}, sum)));
    });
}

}  // namespace

std::uint16_t internet_checksum(ByteView bytes) { return fold(sum_words(bytes)); }

std::optional<proto::PacketBuffer> icmp_error_reply(ByteView packet, IcmpError error) {
    if (packet.empty()) return std::nullopt;
    switch (packet[0] >> 4) {
    case 4: return reply_v4(packet, error);
    case 6: return reply_v6(packet, error);
    default: return std::nullopt;
    }
}

bool IcmpLimiter::take(MonoTime now) {
    std::lock_guard lock(mutex_);
    // A `now` behind the last refill counts as no time passed, which avoids a negative count
    // turning huge when cast to unsigned.
    const auto elapsed = now > last_refill_ ? now - last_refill_ : MonoTime::duration::zero();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const auto add64 = static_cast<std::uint64_t>(ms) / static_cast<std::uint64_t>(icmp_refill.count());
    const auto add =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(add64, std::numeric_limits<std::uint32_t>::max()));
    // last_refill_ moves only when a token is added, so short gaps add up: calls 30 and 60 ms
    // after it add none, then one. After 120 ms two are added and the odd 20 ms is not carried
    // over.
    if (add != 0) {
        tokens_ =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(icmp_burst, std::uint64_t{tokens_} + add));
        last_refill_ = now;
    } else if (tokens_ == 0) {
        return false;
    }
    // Cannot wrap: either a refill left at least one token or tokens_ was already nonzero.
    --tokens_;
    return true;
}

void IcmpLimiter::give_back() {
    std::lock_guard lock(mutex_);
    // The cap matters when a refill has filled the bucket between take and give_back.
    if (tokens_ < icmp_burst) ++tokens_;
}

std::uint32_t IcmpLimiter::tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
}

}  // namespace qv::dataplane
