#include "base/socket_addr.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SocketAddr, ParseAndPrint) {
    const std::pair<const char*, const char*> good[] = {
        {"1.2.3.4:80", "1.2.3.4:80"}, {"[2001:DB8::1]:443", "[2001:db8::1]:443"}, {"[::]:0", "[::]:0"},
        {"0.0.0.0:65535", "0.0.0.0:65535"},
    };
    for (auto [in, out] : good) {
        auto a = SocketAddr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), out);
    }
    for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "2001:db8::1:80", "[1.2.3.4]:80", "[::1]80",
                            "[::1]:", ":80", "1.2.3.4:8a", "1.2.3.4:-1", "[::1]:123456"})
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}

}  // namespace
}  // namespace qv
