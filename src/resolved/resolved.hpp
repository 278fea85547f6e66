#pragma once
// The host's resolver service, systemd-resolved, over the D-Bus system bus: the stub check on
// /etc/resolv.conf, a connection with the manager object's calls, and pointing one link at given
// DNS servers for every name. Nothing is kept between operations: each connects anew, and the
// connection closes with its `ResolvedManager`. Every call blocks its caller until the reply.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/resolv_conf.hpp"

struct sd_bus;

namespace qv::resolved {

inline constexpr std::string_view kService = "org.freedesktop.resolve1";
inline constexpr std::string_view kPath = "/org/freedesktop/resolve1";
inline constexpr std::string_view kManager = "org.freedesktop.resolve1.Manager";
inline constexpr std::string_view kResolvConf = kResolvConfPath;
using qv::kResolvConfMax;

// The addresses of the "nameserver" lines of a resolv.conf text, in file order, each without its
// zone (resolv_conf_servers_in).
std::vector<IpAddr> resolv_conf_parse(std::string_view text);
// The same for the file (a regular file of at most 64 KiB, through a symbolic link to one);
// empty when it cannot be read.
std::vector<IpAddr> resolv_conf_nameservers(const std::filesystem::path& path = kResolvConf);
// Whether the list names systemd-resolved's stub only (127.0.0.53, 127.0.0.54), and something.
bool names_stub_only(const std::vector<IpAddr>& servers);

// One entry of the `DNS` or `FallbackDNS` property: (interface index, family, address bytes),
// as the service sent it (0 is a global server); the caller judges family and length.
struct LinkServer {
    std::int32_t index = 0;
    std::int32_t family = 0;
    Bytes address;
    friend bool operator==(const LinkServer&, const LinkServer&) = default;
};

// The manager object of the service on a bus connection of its own.
class ResolvedManager {
public:
    explicit ResolvedManager(sd_bus* bus) : bus_(bus) {}
    ~ResolvedManager();
    ResolvedManager(ResolvedManager&& other) noexcept : bus_(other.bus_) { other.bus_ = nullptr; }
    ResolvedManager& operator=(ResolvedManager&&) = delete;
    ResolvedManager(const ResolvedManager&) = delete;

    // The `DNS` or `FallbackDNS` property (a(iiay)).
    Result<std::vector<LinkServer>> servers_property(std::string_view property) const;
    Status set_link_dns(std::int32_t index, const std::vector<IpAddr>& servers) const;
    // The link routes every name: [(".", true)].
    Status set_link_domains_all(std::int32_t index) const;
    Status set_link_default_route(std::int32_t index, bool on) const;

private:
    sd_bus* bus_;
};

// A fresh connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) and
// the manager object on it. Nothing is sent to the service yet: one that is not running is
// noticed at the first call. Fails with "connecting to the system bus: …".
Result<ResolvedManager> resolved_connect();

// Has the service send every name to `servers` over link `index`: checks that /etc/resolv.conf
// (`resolv_conf`) uses the stub, then SetLinkDNS, SetLinkDomains [(".", true)] and
// SetLinkDefaultRoute true, each awaited; the first failure ends it. A call the service refuses
// fails with "systemd-resolved refused (the daemon must run as root): …". Logs nothing.
Status resolved_set_link_dns(const std::vector<IpAddr>& servers, std::uint64_t index,
                             const std::filesystem::path& resolv_conf = kResolvConf);

}  // namespace qv::resolved
