/*
 * Sends a failure up through two functions to check that each layer's text stays a separate link
 * of the chain, and that an error made from errno keeps its number.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace qv {
namespace {

Result<int> parse_port(std::string_view text) {
    if (text != "443") return fail("{} is not a port", text);
    return 443;
}

Result<int> load(std::string_view text) {
    // On failure this returns from load at once with the context added; otherwise port is 443 and
    // the result 444.
    QV_TRY(int port, with_context(parse_port(text), "reading the configuration"));
    return port + 1;
}

TEST(Error, ContextsShowOutermostFirst) {
    auto r = load("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "reading the configuration: x is not a port");
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"reading the configuration", "x is not a port"}));
    EXPECT_EQ(*load("443"), 444);
}

TEST(Error, OsErrorKeepsNumberAndText) {
    Error e = Error::from_os(ENOENT, "reading /x");
    EXPECT_EQ(e.os_error(), ENOENT);
    EXPECT_EQ(e.joined(), "reading /x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv
