#pragma once
// The host's resolver list, /etc/resolv.conf: its "nameserver" lines. The one reader of that file
// for every layer; each caller judges the zone (a link-local server's "%interface") itself.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace qv {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";
// A resolv.conf is a handful of lines; anything longer is not one.
inline constexpr std::size_t kResolvConfMax = 64 * 1024;

struct ResolvConfServer {
    IpAddr address;
    std::string zone;  // what follows the first "%" of the address; empty without one
};

// The "nameserver" lines of a resolv.conf text, in file order: a line counts when its first field
// is exactly "nameserver" and its second, cut before its first "%", reads as an address; every
// other line is skipped.
std::vector<ResolvConfServer> resolv_conf_servers_in(std::string_view text);
// The same of the file, read only as a regular file (through a symbolic link to one) of at most
// kResolvConfMax bytes: a longer one could end in a cut address. None when it cannot be read.
std::vector<ResolvConfServer> resolv_conf_servers(const std::filesystem::path& path = kResolvConfPath);

}  // namespace qv
