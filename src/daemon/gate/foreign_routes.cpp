/*
 * Finds routes of the host that would draw overlay traffic to another interface, and logs them.
 * foreign_routes reads both route files, passes their text to the parser for each family, joins
 * the results and filters them; log_foreign_routes then reports what it is given. The parsers see
 * only text, so they work the same on any string in the kernel's format.
 */
#include "daemon/gate/foreign_routes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "daemon/gate/state.hpp"

namespace qv::daemon::gate {
namespace {

// A routing table of a full Internet view is about 1.2 million routes of some 150 bytes.
constexpr std::size_t kRouteFileLimit = 256u << 20;

// Hexadecimal with one optional leading "+", at most `digits` digits.
std::optional<std::uint32_t> parse_hex(std::string_view s, std::size_t digits) {
    // The sign is removed before the length check, so it does not count as a digit. A second "+"
    // fails as a non-digit.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > digits) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        // Each digit shifts in four bits: "1F" gives 1, then 16 + 15 = 31. The callers allow 8
        // digits, which just fills 32 bits; a larger limit would lose the top ones.
        v = (v << 4) | std::uint32_t(d);
    }
    return v;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view s) {
    // Sixteen bytes at two digits each, with no colons.
    if (s.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    if (!from_hex_into(s, b)) return std::nullopt;
    return b;
}

std::string read_or_empty(const std::filesystem::path& p) {
    auto text = read_file(p, kRouteFileLimit);
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::vector<KernelRoute> kernel_routes_v4(std::string_view text) {
    std::vector<KernelRoute> out;
    bool header = true;
    for_each_line(text, [&](std::string_view line) {
        // True for the first line only, which is dropped unparsed whatever it holds.
        if (std::exchange(header, false)) return;
        const auto f = line_fields(line);
        if (f.size() < 8) return;
        const auto dest = parse_hex(f[1], 8), mask = parse_hex(f[7], 8);
        if (!dest || !mask) return;
        // The kernel prints the address as a number in the host's byte order.
        std::array<std::uint8_t, 4> bytes{};
        // Copying the number's memory undoes that on either kind of host. On a little-endian one,
        // "0000A8C0" is stored as the bytes C0 A8 00 00, which is 192.168.0.0.
        std::memcpy(bytes.data(), &*dest, 4);
        // Counting the set bits needs no byte order: 00FFFFFF has 24 of them, so the route is a
        // /24.
        out.push_back({IpPrefix(IpAddr::v4(bytes), std::uint8_t(std::popcount(*mask))), std::string(f[0])});
    });
    return out;
}

std::vector<KernelRoute> kernel_routes_v6(std::string_view text) {
    constexpr std::uint32_t kReject = 0x200;
    std::vector<KernelRoute> out;
    for_each_line(text, [&](std::string_view line) {
        const auto f = line_fields(line);
        if (f.size() < 10) return;
        const auto flags = parse_hex(f[8], 8);
        const auto dest = parse_v6(f[0]);
        const auto len = parse_hex(f[1], 8);
        // The length is hexadecimal too, so "40" means /64. The bound is checked before the cast
        // to 8 bits, which would turn 0x100 into 0.
        if (!flags || !dest || !len || *len > 128 || (*flags & kReject)) return;
        out.push_back({IpPrefix(IpAddr::v6(*dest), std::uint8_t(*len)), std::string(f[9])});
    });
    return out;
}

std::vector<KernelRoute> foreign_routes(const RouteFiles& files, std::span<const std::string> own,
                                        const control::OverlayRanges& ranges) {
    std::vector<KernelRoute> all;
    {
        auto v4 = kernel_routes_v4(read_or_empty(files.v4));
        all.insert(all.end(), std::make_move_iterator(v4.begin()), std::make_move_iterator(v4.end()));
    }
    {
        auto v6 = kernel_routes_v6(read_or_empty(files.v6));
        all.insert(all.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
    }
    // A default route covers every address and would match any overlay, so it is dropped first.
    // The overlap test runs last, on what the two cheaper tests leave.
    std::erase_if(all, [&](const KernelRoute& r) {
        return r.route.len() == 0 || std::find(own.begin(), own.end(), r.interface) != own.end() ||
               !control::overlay_ranges_overlap(ranges, r.route);
    });
    return all;
}

void log_foreign_routes(std::span<const KernelRoute> routes) {
    for (const auto& r : routes)
        log::warn(kTarget,
                  "an existing route overlaps the overlay; traffic to that range may go the wrong way",
                  {log::field("route", r.route), log::field("interface", r.interface)});
}

}  // namespace qv::daemon::gate
