#pragma once
// Short spellings of addresses and prefixes for the tests' tables: the control tests', and
// those of the layers above (the data plane's, the gate's).

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace qv::control::test {

inline IpAddr A(std::string_view text) {
    auto a = IpAddr::parse(text);
    if (!a) throw std::invalid_argument("test address " + std::string(text));
    return *a;
}

inline IpPrefix P(std::string_view text) {
    auto p = IpPrefix::parse(text);
    if (!p) throw std::invalid_argument("test prefix " + std::string(text));
    return *p;
}

// Prefixes in one line.
inline std::vector<IpPrefix> Ps(std::initializer_list<std::string_view> texts) {
    std::vector<IpPrefix> out;
    for (auto t : texts) out.push_back(P(t));
    return out;
}

}  // namespace qv::control::test
