#pragma once
// What a VRF's table does with the traffic of a socket bound to the VRF device, where the
// overlay interface (at 10.73.4.7, with a route to 10.90.0.0/16) is placed in it: the overlay
// network and the further prefix come out of the TUN from the node's address; an address the
// table does not route meets its unreachable default (EHOSTUNREACH), though the main table
// routes it, as a socket outside the VRF shows.

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tun/support/vrf.hpp"
#include "vm/support/packets.hpp"

namespace qv::vm::support {

// `tun_fd` reads the TUN `tun` enslaved to the VRF device `vrf`; the main table routes
// 10.200.0.0/16. Call it under ASSERT_NO_FATAL_FAILURE: a datagram that does not come out ends
// the test.
inline void expect_vrf_traffic(int tun_fd, const std::string& tun, const std::string& vrf,
                               std::uint16_t port) {
    for (const char* address : {"10.73.9.9", "10.90.1.2"}) {
        SCOPED_TRACE(address);
        const sockaddr_in to = v4(address, port);
        ASSERT_EQ(tun::testing::send_udp(vrf, to, "into the overlay"), 0);
        const auto got = read_udp(tun_fd, to);
        ASSERT_TRUE(got) << "nothing to " << address << " came out of " << tun;
        EXPECT_EQ(got->payload, "into the overlay");
        EXPECT_EQ(got->source, "10.73.4.7");
    }
    EXPECT_EQ(tun::testing::send_udp(vrf, v4("10.200.0.1", port)), EHOSTUNREACH);
    EXPECT_EQ(tun::testing::send_udp("", v4("10.200.0.1", port)), 0);
}

}  // namespace qv::vm::support
