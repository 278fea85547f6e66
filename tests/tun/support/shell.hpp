#pragma once
// A shell command run by the tests that set up namespaces and interfaces: its standard output
// and error together, and pclose's status.

#include <array>
#include <cstdio>
#include <string>

namespace qv::tun::testing {

inline std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace qv::tun::testing
