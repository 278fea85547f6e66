/*
 * Tests the binary encoding that records are built from: Encoder appends fields to a byte buffer,
 * and Decoder reads them back in the same order. The bytes carry no field names, so a reader must
 * know the layout. The tests fix exact bytes for the writer, then the limits and error kinds of
 * the reader, and finish with random values through both. The reader is looser than the writer in
 * places, such as over-long varints and prefixes with host bits, and leaves those to its callers.
 */
#include "control/encoding.hpp"

#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"

namespace qv::control {
namespace {

using Kind = DecodeError::Kind;

// Runs `f` on an encoder over an empty buffer and returns what it wrote.
Bytes enc(auto&& f) {
    Bytes out;
    Encoder e(out);
    f(e);
    return out;
}

TEST(Encoding, VarintsUseTheFewestBytes) {
    struct Case {
        std::uint64_t value;
        Bytes bytes;
    };
    // A varint holds 7 bits per byte, lowest first, and the top bit says that more follow. 300 is
    // 2 * 128 + 44, so the bytes are 44 + 0x80 = 0xAC and then 0x02. The largest value fills nine
    // bytes with 63 bits and needs a tenth for the last one.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {std::numeric_limits<std::uint64_t>::max(),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enc([&](Encoder& e) { e.varint(c.value); }), c.bytes) << c.value;
        Decoder d(c.bytes);
        EXPECT_EQ(d.u64(), c.value);
        // Nothing may be left over, otherwise the next field would start at the wrong byte.
        EXPECT_EQ(d.remaining(), 0u);
    }
}

// Reading each width: value or the kind of error.
TEST(Encoding, VarintLimitsByWidth) {
    struct Case {
        int width;
        Bytes in;
        std::optional<std::uint64_t> value;
        // Looked at only when `value` is empty; rows that succeed carry Kind::end as a filler.
        Kind error;
    };
    const Bytes nine_ff = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Takes the head by value, so nine_ff stays intact for the next row.
    auto with = [&](Bytes head, std::initializer_list<std::uint8_t> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    // The last permitted byte has room for only the bits that are left: 1 for 64 bits (9 * 7 =
    // 63), 4 for 32 bits (0x0F passes, 0x10 does not) and 2 for 16 bits (0x03 passes, 0x04 does
    // not). If that byte asks for another one, the outcome depends on the input: a further byte
    // gives Kind::varint, while the end of the buffer gives Kind::end.
    const Case cases[] = {
        {64, with(nine_ff, {0x01}), std::numeric_limits<std::uint64_t>::max(), Kind::end},
        {64, with(nine_ff, {0x02}), std::nullopt, Kind::varint},
        {64, with(nine_ff, {0x80, 0x00}), std::nullopt, Kind::varint},  // an 11th byte
        {64, {0x80}, std::nullopt, Kind::end},
        {64, with(nine_ff, {0xFF}), std::nullopt, Kind::end},  // continues at the end
        {64, {0x80, 0x00}, 0, Kind::end},                      // over-long but readable
        {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, Kind::end},
        {32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt, Kind::varint},
        {32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt, Kind::varint},
        {16, {0xFF, 0xFF, 0x03}, 0xFFFFu, Kind::end},
        {16, {0xFF, 0xFF, 0x04}, std::nullopt, Kind::varint},
        {16, {0xFF, 0xFF, 0xFF, 0x00}, std::nullopt, Kind::varint},
        {16, {0xFF, 0xFF, 0xFF}, std::nullopt, Kind::end},
        {16, {0x85, 0x00}, 5, Kind::end},
        {16, {}, std::nullopt, Kind::end},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        Decoder d(c.in);
        // Brings the narrower results to the 64-bit type, since the branches of the conditional
        // below need a common one.
        auto widen = [](auto r) -> std::expected<std::uint64_t, DecodeError> {
            if (!r) return std::unexpected(r.error());
            return *r;
        };
        std::expected<std::uint64_t, DecodeError> got = c.width == 64   ? d.u64()
                                                        : c.width == 32 ? widen(d.u32())
                                                                        : widen(d.u16());
        if (c.value) {
            // Comparing an expected with a plain value is false when it holds an error, so this
            // also covers an unwanted refusal.
            EXPECT_EQ(got, *c.value) << "case " << i;
        } else {
            ASSERT_FALSE(got) << "case " << i;
            EXPECT_EQ(got.error().kind(), c.error) << "case " << i;
        }
    }
}

// Three texts are fixed exactly because they appear inside longer messages or are otherwise
// compared; the others need only be non-empty.
TEST(Encoding, DecodeErrorTexts) {
    EXPECT_EQ(DecodeError(Kind::end).text(), "Hit the end of buffer, expected more data");
    EXPECT_EQ(DecodeError(Kind::boolean).text(), "Found a bool that wasn't 0 or 1");
    EXPECT_EQ(DecodeError(Kind::utf8).text(), "Tried to parse invalid utf-8");
    for (Kind k : {Kind::varint, Kind::option, Kind::refused}) EXPECT_FALSE(DecodeError(k).text().empty());
}

TEST(Encoding, SmallFieldsAndTheirRefusals) {
    struct Case {
        const char* what;
        Bytes in;
        std::function<std::optional<DecodeError>(Decoder&)> read;
        std::optional<Kind> error;
    };
    // Drops the value and keeps the error, so reads of different types fit one table.
    auto err = [](auto r) -> std::optional<DecodeError> {
        return r ? std::nullopt : std::optional(r.error());
    };
    // The argument of index is the number of choices, so 2 is refused where only 0 and 1 exist. A
    // fifth byte of 0x10 overflows 32 bits and fails as a varint before any comparison with 12.
    // The list count is 2^63 - 1 with a single string behind it: the reader must run into the end,
    // not set aside memory for the claimed count. The refused strings hold an over-long zero and
    // the surrogate U+D800.
    const Case cases[] = {
        {"bool 0", {0}, [&](Decoder& d) { return err(d.boolean()); }, std::nullopt},
        {"bool 2", {2}, [&](Decoder& d) { return err(d.boolean()); }, Kind::boolean},
        {"option 2", {2}, [&](Decoder& d) { return err(d.optional_ipv4()); }, Kind::option},
        {"option cut", {1, 10, 0}, [&](Decoder& d) { return err(d.optional_ipv4()); }, Kind::end},
        {"index past last", {2}, [&](Decoder& d) { return err(d.index(2)); }, Kind::refused},
        {"index 5th byte 0x10",
         {0x80, 0x80, 0x80, 0x80, 0x10},
         [&](Decoder& d) { return err(d.index(12)); },
         Kind::varint},
        {"ipv4 prefix /33",
         {10, 0, 0, 0, 33},
         [&](Decoder& d) { return err(d.ipv4_prefix()); },
         Kind::refused},
        {"ipv4 prefix host bits",
         {10, 0, 0, 1, 8},
         [&](Decoder& d) { return err(d.ipv4_prefix()); },
         std::nullopt},
        {"ip prefix family 2",
         {2, 10, 0, 0, 0, 8},
         [&](Decoder& d) { return err(d.ip_prefix()); },
         Kind::refused},
        {"ipv6 prefix /129",
         {1, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 129},
         [&](Decoder& d) { return err(d.ip_prefix()); },
         Kind::refused},
        {"ipv6 prefix /128",
         {1, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 128},
         [&](Decoder& d) { return err(d.ip_prefix()); },
         std::nullopt},
        {"destination index 2", {2}, [&](Decoder& d) { return err(d.destination()); }, Kind::refused},
        {"string too long", {5, 'a', 'b'}, [&](Decoder& d) { return err(d.string()); }, Kind::end},
        {"string bad utf8", {2, 0xC0, 0x80}, [&](Decoder& d) { return err(d.string()); }, Kind::utf8},
        {"string surrogate", {3, 0xED, 0xA0, 0x80}, [&](Decoder& d) { return err(d.string()); }, Kind::utf8},
        {"string good utf8",
         {3, 0xE2, 0x82, 0xAC},
         [&](Decoder& d) { return err(d.string()); },
         std::nullopt},
        {"hostile list count",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 'a'},
         [&](Decoder& d) { return err(d.strings()); },
         Kind::end},
        {"array cut", Bytes(31, 0), [&](Decoder& d) { return err(d.array32()); }, Kind::end},
    };
    for (const auto& c : cases) {
        Decoder d(c.in);
        auto e = c.read(d);
        if (c.error) {
            ASSERT_TRUE(e) << c.what;
            EXPECT_EQ(e->kind(), *c.error) << c.what;
        } else {
            EXPECT_FALSE(e) << c.what << ": " << e->text();
        }
    }
}

TEST(Encoding, PublicKeyFieldsMustBeCurvePoints) {
    std::array<std::uint8_t, 32> not_a_point;
    not_a_point.fill(0xFF);
    // The top bit of the last byte is the sign of x and not part of y, so it is cleared here.
    not_a_point[31] = 0x7F;  // y = 2^255 - 1 is not below the field prime
    Decoder d(not_a_point);
    auto k = d.public_key();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind(), Kind::refused);
    // A second decoder starts again at the first byte, so the same 32 bytes are read as a plain
    // array.
    Decoder raw(not_a_point);
    EXPECT_TRUE(raw.array32());  // a network id field takes any 32 bytes

    auto key = crypto::SecretKey::from_seed(crypto::Seed{1}).public_key();
    Decoder good(key);
    EXPECT_EQ(good.public_key(), key);
}

TEST(Encoding, FieldLayouts) {
    auto a = *IpAddr::parse("10.1.2.3");
    EXPECT_EQ(enc([&](Encoder& e) { e.ipv4(a); }), (Bytes{0x0A, 0x01, 0x02, 0x03}));
    EXPECT_EQ(enc([&](Encoder& e) { e.ipv4_prefix(*IpPrefix::parse("10.1.0.0/16")); }),
              (Bytes{10, 1, 0, 0, 16}));
    // The general prefix starts with a family byte, 0 for IPv4 and 1 for IPv6, while ipv4_prefix
    // above has none. An IPv6 prefix takes 1 + 16 + 1 = 18 bytes.
    EXPECT_EQ(enc([&](Encoder& e) { e.ip_prefix(*IpPrefix::parse("10.1.0.0/16")); }),
              (Bytes{0, 10, 1, 0, 0, 16}));
    EXPECT_EQ(enc([&](Encoder& e) { e.ip_prefix(*IpPrefix::parse("fd00::/8")); }),
              (Bytes{1, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}));
    // A set is destination kind 1, followed by the length of its name and the name.
    EXPECT_EQ(enc([&](Encoder& e) { e.destination(Destination::set("web")); }), (Bytes{1, 3, 'w', 'e', 'b'}));
    EXPECT_EQ(enc([&](Encoder& e) { e.optional_ipv4(std::nullopt).optional_ipv4(a); }),
              (Bytes{0, 1, 10, 1, 2, 3}));
    EXPECT_EQ(enc([&](Encoder& e) { e.strings({"a", "bc"}); }), (Bytes{2, 1, 'a', 2, 'b', 'c'}));
}

TEST(Encoding, RandomValuesRoundTrip) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Shifting by 0 to 63 bits spreads the values over the varint lengths; unshifted values
        // would nearly all need nine or ten bytes.
        std::uint64_t v = rng() >> (rng() % 64);
        std::vector<Destination> ds;
        // The limit is drawn again on each pass, and it is at most 3, so a list has zero to three
        // entries.
        for (int k = 0; k < int(rng() % 4); ++k) {
            if (rng() % 2) {
                std::array<std::uint8_t, 16> b{};
                for (auto& x : b) x = std::uint8_t(rng());
                ds.push_back(Destination::prefix(IpPrefix(IpAddr::v6(b), std::uint8_t(rng() % 129))));
            } else {
                ds.push_back(Destination::set(std::string(rng() % 5, 'x')));
            }
        }
        Bytes out;
        // The temporary encoder writes into `out`, which outlives it, and each call returns the
        // encoder for the next.
        Encoder(out).varint(v).destinations(ds).boolean(v & 1);
        Decoder d(out);
        EXPECT_EQ(d.u64(), v);
        EXPECT_EQ(d.destinations(), ds);
        EXPECT_EQ(d.boolean(), bool(v & 1));
        EXPECT_EQ(d.remaining(), 0u);
    }
}

}  // namespace
}  // namespace qv::control
