/*
 * Pins how overlay addresses are derived from a network id and a node id, and how network ids are
 * written and read as text. Fixed ids with known byte patterns feed the derivation, so a change in
 * any step shows up as a different address. Further checks cover the relation between the member
 * and customer ranges and the special case of an interface id of zeros.
 */
#include "control/addressing.hpp"

#include <gtest/gtest.h>

#include "control/network_id.hpp"
#include "control/rules.hpp"

namespace qv::control {
namespace {

// Fills the id with bytes that count up from the given one, so different starts give different ids
// and a swapped or missing byte is visible.
NetworkId counting(std::uint8_t first) {
    NetworkId id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// Network id 01 02 .. 20, node id a0 a1 .. bf. The expected values come from the derivation
// steps run by hand with `b3sum --derive-key`:
//   global id    = first 5 bytes of derive_key("… overlay ipv6 prefix", network)      = 89a3ff24f5
//   interface id = first 8 bytes of derive_key("… overlay ipv6 interface id", network‖node)
//                = 098570afde6a1c3e
const NetworkId net = counting(0x01);
const NodeId node = counting(0xa0);

// The /48 is the byte fd followed by the five bytes of the global id. The fourth group is 0 for
// members and 1 for customers, and the member's last four groups are the interface id: 0985 prints
// as 985, without its leading zero.
TEST(Overlay, PrefixAndAddressesOfFixedIds) {
    EXPECT_EQ(overlay_v6_prefix(net).to_string(), "fd89:a3ff:24f5::/48");
    EXPECT_EQ(overlay_member_v6_address(net, node).to_string(), "fd89:a3ff:24f5:0:985:70af:de6a:1c3e");
    EXPECT_EQ(overlay_customer_v6_prefix(net).to_string(), "fd89:a3ff:24f5:1::/64");
    EXPECT_EQ(overlay_customer_v6_address(net).to_string(), "fd89:a3ff:24f5:1::1");
    const OverlayGlobalId gid{0x89, 0xa3, 0xff, 0x24, 0xf5};
    EXPECT_EQ(overlay_global_id(net), gid);
}

// Only the interface id varies over the 50 node ids; the fourth group keeps members out of the
// customers' /64 whatever the hash gives.
TEST(Overlay, MemberAddressesLieInTheNetworkButOutsideTheCustomersSide) {
    const IpPrefix net48 = overlay_v6_prefix(net);
    const IpPrefix customers = overlay_customer_v6_prefix(net);
    EXPECT_TRUE(prefix_range_contains(net48, overlay_customer_v6_address(net)));
    for (std::uint8_t first = 0; first < 50; ++first) {
        const IpAddr a = overlay_member_v6_address(net, counting(first));
        EXPECT_TRUE(prefix_range_contains(net48, a)) << a.to_string();
        EXPECT_FALSE(prefix_range_contains(customers, a)) << a.to_string();
    }
    // Another network lands elsewhere.
    EXPECT_NE(overlay_v6_prefix(counting(0x02)), net48);
}

// The hash is changed step by step and keeps the earlier bytes. Only eight zero bytes lead to the
// replacement by 1; otherwise the bytes are taken as they are, including the top bit set by 80.
TEST(Overlay, AllZeroInterfaceIdEndsInOne) {
    crypto::Hash h{};
    h[8] = 0xff;  // bytes beyond the first 8 do not count
    EXPECT_EQ(overlay_interface_id_from(h), (OverlayInterfaceId{0, 0, 0, 0, 0, 0, 0, 1}));
    h[7] = 2;
    EXPECT_EQ(overlay_interface_id_from(h), (OverlayInterfaceId{0, 0, 0, 0, 0, 0, 0, 2}));
    h[0] = 0x80;
    EXPECT_EQ(overlay_interface_id_from(h), (OverlayInterfaceId{0x80, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(NetworkIdText, PrintsLowerCaseAndReadsEitherCase) {
    const std::string lower = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
    EXPECT_EQ(network_id_to_text(net), lower);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(network_id_parse(upper));
    EXPECT_EQ(*network_id_parse(upper), net);
    EXPECT_EQ(*network_id_parse(lower), net);
    EXPECT_EQ(network_id_to_text(*network_id_parse(upper)), lower);
}

// Apart from the two wrong lengths and the empty text, the cases have exactly 64 characters, so it
// is the character check that must refuse them. The message is the same for each cause.
TEST(NetworkIdText, RefusesAnythingElse) {
    const std::string good(64, 'a');
    const std::string cases[] = {
        good.substr(1),            // 63 characters
        good + "a",                // 65
        "",                        //
        " " + good.substr(1),      // a space
        good.substr(0, 63) + " ",  //
        "0x" + good.substr(2),     // a prefix
        good.substr(0, 40) + "g" + good.substr(41),
    };
    for (const auto& text : cases) {
        auto r = network_id_parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), "a network id is 64 hexadecimal characters");
        EXPECT_EQ(r.error().debug(), "ParseNetworkIdError");
        EXPECT_EQ(r.error().to_error().joined(), "a network id is 64 hexadecimal characters");
    }
}

// Five bytes make the ten digits; the sixth, 5f, is set so that a longer cut would show.
TEST(NetworkIdText, DebugFormShowsOnlyTenDigits) {
    NetworkId id{};
    const std::uint8_t head[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::copy(std::begin(head), std::end(head), id.begin());
    EXPECT_EQ(network_id_debug(id), "NetworkId(0a1b2c3d4e\u2026)");
}

}  // namespace
}  // namespace qv::control
