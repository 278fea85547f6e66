#pragma once
// The host operations the router's parts share: interface names checked before they reach a
// path or the packet filter's text, the sysfs and procfs files read and written, the nft
// ruleset and the program that applies it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "router/dhcp_message.hpp"

namespace qv::router {

inline constexpr const char* kNatTable = "quorvanet-router";

// A kernel interface name: 1 to 15 bytes, no '/', ':', '"', white space or control characters,
// not "." or "..". Anything else would leave /sys/class/net or add statements to nft's input.
Status check_interface_name(std::string_view name);

// Under `sysfs` (normally "/sys/class/net"), the interface's index and hardware address.
Result<std::uint32_t> sysfs_read_ifindex(const std::filesystem::path& sysfs, const std::string& name);
Result<Mac> sysfs_read_mac(const std::filesystem::path& sysfs, const std::string& name);
// The carrier file reads "1".
bool sysfs_has_carrier(const std::filesystem::path& sysfs, const std::string& name);

// The trimmed text of a small procfs or sysfs file, or the error of reading it.
Result<std::string> read_small(const std::filesystem::path& path);
// Writes the whole text in one write, as procfs files take it.
Status write_small(const std::filesystem::path& path, std::string_view text);

std::string nat_ruleset(std::string_view lan, std::string_view subnet, std::string_view uplink);
// Runs `nft -f -` (found on PATH) with `ruleset` as its standard input; its refusal is
// "nft: " and what it wrote on standard error.
Status apply_nft_ruleset(std::string_view ruleset);

// "10.74.1.0/24" for 10.74.1.1/24.
std::string subnet_text(const IpPrefix& address);
IpAddr broadcast_of(const IpAddr& a, unsigned prefix);

}  // namespace qv::router
