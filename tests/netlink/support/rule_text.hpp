#pragma once
// Lines of `ip rule` compared by value. `ip` names a rule's protocol from /etc/protocols and
// prints "ipproto-" and its number where that file is missing, as in a minimal root
// ("ipproto ipproto-17"); the lines here name it either way ("ipproto udp").

#include <string>
#include <string_view>
#include <vector>

namespace qv::netlink::testing {

// `line` with "ipproto-<number>" written as the protocol's name, for the protocols rules use.
inline std::string rule_by_value(std::string line) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {{"1", "icmp"},
                                                                               {"6", "tcp"},
                                                                               {"17", "udp"},
                                                                               {"58", "ipv6-icmp"}};
    constexpr std::string_view kNumbered = "ipproto-";
    for (std::size_t at = line.find(kNumbered); at != std::string::npos; at = line.find(kNumbered, at + 1)) {
        const std::size_t digits = at + kNumbered.size();
        std::size_t end = digits;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        if (end < line.size() && line[end] != ' ') continue;
        for (const auto& [number, name] : kNames)
            if (std::string_view(line).substr(digits, end - digits) == number) {
                line.replace(at, end - at, name);
                break;
            }
    }
    return line;
}

// The lines of `ip rule` output whose priority is one of [first, last], each by value.
inline std::vector<std::string> rules_at(const std::string& ip_rule, unsigned first, unsigned last) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < ip_rule.size();) {
        std::size_t end = ip_rule.find('\n', at);
        if (end == std::string::npos) end = ip_rule.size();
        const std::string line = ip_rule.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon > 10) continue;
        if (line.find_first_not_of("0123456789") != colon) continue;
        const unsigned long priority = std::stoul(line.substr(0, colon));
        if (priority >= first && priority <= last) out.push_back(rule_by_value(line));
    }
    return out;
}

}  // namespace qv::netlink::testing
