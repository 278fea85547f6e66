/*
 * Checks how rp_filter_strict_at reads a setting file, using a scratch directory that carries the
 * process id so that parallel runs stay apart.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "netlink/routes.hpp"

namespace qv::netlink {
namespace {

TEST(RpFilter, StrictOnlyWhenTheFileHoldsOne) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-rpfilter-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* content;
        bool strict;
    };
    // Blanks around the digit are ignored, but the whole value has to be 1: "11" begins with one
    // and still reads as not strict, as does an empty file.
    const Case cases[] = {{"1\n", true},  {" 1 \n", true}, {"2\n", false},
                          {"0\n", false}, {"", false},     {"11", false}};
    for (const Case& c : cases) {
        const auto file = dir / "rp_filter";
        std::ofstream(file) << c.content;
        EXPECT_EQ(rp_filter_strict_at(file.string()), c.strict) << '"' << c.content << '"';
    }
    EXPECT_FALSE(rp_filter_strict_at((dir / "missing").string()));
    EXPECT_FALSE(rp_filter_strict_at(dir.string()));  // a directory, not the file
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::netlink
