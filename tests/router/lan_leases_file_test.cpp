// The kept leases as the server reads them at start: a regular file only, bounded, what could be
// read of a damaged one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "router/lan.hpp"

namespace qv::router {
namespace {

namespace fs = std::filesystem;

class LeasesFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qv-router-leases-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(LeasesFile, ReadsOnlyARegularFileAndOnlySoMuch) {
    const std::string line = "02:00:5e:10:00:01 10.74.1.2 1900000000\n";
    // A FIFO would block a plain open; a directory is no file.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(leases_read(dir / "fifo").empty());
    fs::create_directories(dir / "folder");
    EXPECT_TRUE(leases_read(dir / "folder").empty());
    EXPECT_TRUE(leases_read(dir / "absent").empty());
    // Bytes that are no UTF-8 on one line leave the others readable.
    std::ofstream(dir / "mixed") << "\xff\xfe garbage\n" << line;
    EXPECT_EQ(leases_read(dir / "mixed").size(), 1u);
    // Far larger than any LAN's leases: the first part is read, the rest left.
    {
        std::ofstream big(dir / "big");
        big << line;
        const std::string filler(1 << 20, 'x');
        for (std::size_t written = 0; written < 2 * kLeasesFileLimit; written += filler.size()) big << filler;
    }
    auto leases = leases_read(dir / "big");
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases.begin()->second.address, *IpAddr::parse("10.74.1.2"));
}

}  // namespace
}  // namespace qv::router
