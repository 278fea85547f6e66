/*
 * Picks the servers out of a resolv.conf text line by line; the path version only reads the file
 * and passes its text on, so an unreadable file looks like one without servers.
 */
#include "base/resolv_conf.hpp"

#include "base/file.hpp"
#include "base/lines.hpp"

namespace qv {

std::vector<ResolvConfServer> resolv_conf_servers_in(std::string_view text) {
    std::vector<ResolvConfServer> out;
    for_each_line(text, [&](std::string_view line) {
        const auto f = line_fields(line);
        if (f.size() < 2 || f[0] != "nameserver") return;
        // "fe80::1%eth0" gives fe80::1 and zone "eth0"; without a "%", npos makes substr() keep
        // the whole field.
        const std::size_t percent = f[1].find('%');
        const auto address = IpAddr::parse(f[1].substr(0, percent));
        if (!address) return;
        out.push_back({*address, percent == std::string_view::npos ? std::string()
                                                                   : std::string(f[1].substr(percent + 1))});
    });
    return out;
}

std::vector<ResolvConfServer> resolv_conf_servers(const std::filesystem::path& path) {
    const auto text = read_file(path, kResolvConfMax);
    if (!text) return {};
    return resolv_conf_servers_in(*text);
}

}  // namespace qv
