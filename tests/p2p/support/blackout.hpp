#pragma once
// UDP dropped in and out of a test's network namespace by an nft table, for outage tests.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::p2p::testing {

// Drops UDP packets in and out of a namespace while it lives: all of them, or (`percent`)
// those leaving it (`inbound`: entering it), at random; `dropped()` tells how many it dropped
// so far. The rules see a GSO train leaving as one packet, its segments entering the peer as
// packets of their own once the sender's link takes trains of one segment only.
class Blackout {
public:
    explicit Blackout(const std::string& ns, int percent = 100, bool inbound = false) : ns_(ns) {
        if (percent >= 100)
            ok_ = nft(
                "table inet qvblackout {\n"
                "  chain qvout {\n    type filter hook output priority 0; policy accept;\n    meta l4proto udp counter drop\n  }\n"
                "  chain qvin {\n    type filter hook input priority 0; policy accept;\n    meta l4proto udp counter drop\n  }\n"
                "}\n");
        else
            ok_ =
                nft("table inet qvblackout {\n"
                    "  chain qvout {\n    type filter hook " +
                    std::string(inbound ? "input" : "output") +
                    " priority 0; policy accept;\n"
                    "    meta l4proto udp numgen random mod 100 < " +
                    std::to_string(percent) +
                    " counter drop\n  }\n"
                    "}\n");
    }
    ~Blackout() { nft("delete table inet qvblackout\n"); }
    bool ok() const { return ok_; }
    std::uint64_t dropped() const {
        std::string cmd = "ip netns exec " + ns_ + " nft list table inet qvblackout";
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return 0;
        std::uint64_t total = 0;
        char line[512];
        while (std::fgets(line, sizeof line, f))
            if (const char* at = std::strstr(line, "counter packets "))
                total += std::strtoull(at + 16, nullptr, 10);
        ::pclose(f);
        return total;
    }

private:
    bool nft(const std::string& rules) {
        std::string cmd = "ip netns exec " + ns_ + " nft -f -";
        FILE* f = ::popen(cmd.c_str(), "w");
        if (!f) return false;
        std::fputs(rules.c_str(), f);
        return ::pclose(f) == 0;
    }
    std::string ns_;
    bool ok_ = false;
};

}  // namespace qv::p2p::testing
