// The bring-up's parts that decide without the kernel: the interface's fallback names, names
// that would not fit the kernel's buffer, and the reverse-path setting.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "daemon/gate/bring_up.hpp"

namespace qv::daemon::gate {
namespace {

// Makes no device: answers each name as the table says, and records the names tried.
struct FakeMaker {
    std::set<std::string> busy;                       // held by another TUN device
    std::optional<std::pair<std::string, int>> fail;  // this name fails so, at another step
    std::vector<std::string> tried;
    Result<tun::OverlayInterface> operator()(const tun::InterfaceRequest& r) {
        tried.push_back(r.name);
        if (busy.contains(r.name))
            return std::unexpected(Error::from_os(EBUSY, "creating the TUN device " + r.name));
        if (fail && fail->first == r.name)
            return std::unexpected(Error::from_os(fail->second, "adding the route 10.1.0.0/16"));
        return std::unexpected(Error("made"));  // stands for success: no device in a unit test
    }
};

TEST(GateBringUp, TheDefaultNameFallsBackToTheFirstFreeOfNine) {
    struct Case {
        std::string name;
        std::set<std::string> busy;
        std::optional<std::pair<std::string, int>> fail;
        std::vector<std::string> tried;
        std::string error;
    } cases[] = {
        {"quorvanet0",
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3"},
         {},
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3", "quorvanet4"},
         "creating interface quorvanet4: made"},
        // Another name is never replaced.
        {"mynet", {"mynet"}, {}, {"mynet"}, "creating interface mynet: creating the TUN device mynet"},
        // A route the host has already is no clash of names.
        {"quorvanet0",
         {},
         std::pair<std::string, int>{"quorvanet0", EEXIST},
         {"quorvanet0"},
         "creating interface quorvanet0: adding the route 10.1.0.0/16"},
        // Another kind of failure on the default name: no other name is tried.
        {"quorvanet0",
         {},
         std::pair<std::string, int>{"quorvanet0", EPERM},
         {"quorvanet0"},
         "creating interface quorvanet0: adding the route"},
        {"quorvanet0",
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3", "quorvanet4", "quorvanet5", "quorvanet6",
          "quorvanet7", "quorvanet8", "quorvanet9"},
         {},
         {"quorvanet0", "quorvanet1", "quorvanet2", "quorvanet3", "quorvanet4", "quorvanet5", "quorvanet6",
          "quorvanet7", "quorvanet8", "quorvanet9"},
         "creating interface quorvanet0: it and quorvanet1 to quorvanet9 are taken, by other Kelvora daemons on "
         "this computer?"},
    };
    for (const auto& c : cases) {
        FakeMaker fake{c.busy, c.fail, {}};
        tun::InterfaceRequest r;
        r.name = c.name;
        auto made = interface_create(r, std::ref(fake));
        ASSERT_FALSE(made);
        EXPECT_EQ(fake.tried, c.tried) << c.name;
        EXPECT_EQ(made.error().joined().rfind(c.error, 0), 0u) << made.error().joined();
    }
}

TEST(GateBringUp, ANameWithASuffixMustFitTheKernelsFifteenBytes) {
    EXPECT_EQ(interface_name_with_suffix("quorvanet", "9"), "quorvanet9");
    EXPECT_EQ(interface_name_with_suffix("fourteen-bytes", "a"), "fourteen-bytesa");
    auto long_name = interface_name_with_suffix("fifteen-bytes-x", "a");
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().joined(),
              "the interface name fifteen-bytes-xa is longer than the kernel's 15 bytes");
}

TEST(GateBringUp, OnlyExactlyOneIsStrictReversePathFiltering) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-gate-rp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const struct {
        const char* text;
        bool strict;
    } cases[] = {{"1\n", true}, {" 1 ", true}, {"2\n", false}, {"0", false}, {"11", false}, {"", false}};
    for (const auto& c : cases) {
        std::ofstream(dir / "rp_filter") << c.text;
        EXPECT_EQ(rp_filter_strict(dir / "rp_filter"), c.strict) << '"' << c.text << '"';
    }
    EXPECT_FALSE(rp_filter_strict(dir / "missing"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::daemon::gate
