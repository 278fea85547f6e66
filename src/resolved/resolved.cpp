/*
 * Points a network link's DNS at given servers by calling systemd-resolved over the system bus. It
 * goes ahead only if resolv.conf names nothing but the local stub resolver, since otherwise
 * lookups would not pass through that service. A ResolvedManager owns the bus connection, and its
 * setters share one helper that builds, sends and awaits a call. Small owner types release
 * messages and bus errors on each return path.
 */
#include "resolved/resolved.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <string>

#include <systemd/sd-bus.h>

namespace qv::resolved {

namespace {

// A service that does not answer must not hold the gate's start for sd-bus's 25 s default.
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;

// The service's error as "name: message", or the bus's own error number's text.
Error bus_error(int r, const sd_bus_error& e) {
    // sd-bus returns negative errno values, so r = -13 is stored as 13. The message may be null
    // even when a name is set.
    if (sd_bus_error_is_set(&e))
        return Error(fmt::format("{}: {}", e.name, e.message ? e.message : ""), -r > 0 ? -r : 0);
    return Error::from_os(-r);
}

// Starts null and is filled through &m by sd-bus; releasing a null message does nothing, so a
// failed call needs no special case.
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

struct BusError {
    // sd-bus expects an initialized error structure before it writes to one.
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

constexpr std::string_view kRefused = "systemd-resolved refused (the daemon must run as root)";

// Builds a call to the manager with `fill`, sends it and waits; errors over "what".
template <class Fill>
Status call(sd_bus* bus, const char* member, Fill fill) {
    // `fill` appends the arguments and returns a negative errno on failure, in which case nothing
    // is sent. A reply's contents are not read: its arrival is the success.
    Message m;
    int r = sd_bus_message_new_method_call(bus, &m.m, kService.data(), kPath.data(), kManager.data(), member);
    if (r >= 0) r = fill(m.m);
    if (r < 0) return std::unexpected(Error::from_os(-r).context(fmt::format("making the {} call", member)));
    BusError error;
    Message reply;
    r = sd_bus_call(bus, m.m, kCallTimeoutUsec, &error.e, &reply.m);
    if (r < 0) return std::unexpected(bus_error(r, error.e).context(std::string(kRefused)));
    return {};
}

}  // namespace

namespace {

std::vector<IpAddr> addresses_of(const std::vector<ResolvConfServer>& servers) {
    std::vector<IpAddr> out;
    for (const ResolvConfServer& s : servers) out.push_back(s.address);
    return out;
}

}  // namespace

std::vector<IpAddr> resolv_conf_parse(std::string_view text) {
    return addresses_of(resolv_conf_servers_in(text));
}

std::vector<IpAddr> resolv_conf_nameservers(const std::filesystem::path& path) {
    return addresses_of(resolv_conf_servers(path));
}

bool names_stub_only(const std::vector<IpAddr>& servers) {
    const IpAddr stub = IpAddr::v4({127, 0, 0, 53});
    const IpAddr stub_other = IpAddr::v4({127, 0, 0, 54});
    // all_of is true for an empty list, so emptiness is tested first. A list with one stub address
    // and one other server gives false.
    return !servers.empty() && std::all_of(servers.begin(), servers.end(),
                                           [&](const IpAddr& a) { return a == stub || a == stub_other; });
}

// Sends what is still queued before closing the connection.
ResolvedManager::~ResolvedManager() { sd_bus_flush_close_unref(bus_); }

Result<std::vector<LinkServer>> ResolvedManager::servers_property(std::string_view property) const {
    // sd-bus needs a null-terminated string, which a string_view does not promise.
    const std::string member(property);
    BusError error;
    Message reply;
    int r = sd_bus_get_property(bus_, kService.data(), kPath.data(), kManager.data(), member.c_str(),
                                &error.e, &reply.m, "a(iiay)");
    if (r < 0) return std::unexpected(bus_error(r, error.e).context(fmt::format("reading {}", member)));
    std::vector<LinkServer> out;
    r = sd_bus_message_enter_container(reply.m, 'a', "(iiay)");
    while (r >= 0) {
        // Returns a positive value when it enters a struct, 0 at the end of the array and a
        // negative errno on failure. With two servers the third attempt gives 0, which ends the
        // loop as a success; an empty array ends it at once.
        r = sd_bus_message_enter_container(reply.m, 'r', "iiay");
        if (r <= 0) break;
        LinkServer s;
        r = sd_bus_message_read(reply.m, "ii", &s.index, &s.family);
        const void* data = nullptr;
        std::size_t size = 0;
        if (r >= 0) r = sd_bus_message_read_array(reply.m, 'y', &data, &size);
        if (r >= 0) r = sd_bus_message_exit_container(reply.m);
        if (r < 0) break;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // `data` points into the reply, which is released on return, so the bytes are copied.
        s.address.assign(bytes, bytes + size);
        out.push_back(std::move(s));
    }
    if (r < 0) return std::unexpected(Error::from_os(-r).context(fmt::format("reading {}", member)));
    return out;
}

// Builds an array of (family, address bytes) structs in the order given. After the first failure
// the `r >= 0` tests skip the remaining steps, so that error is what gets returned. An empty list
// still sends an empty array.
Status ResolvedManager::set_link_dns(std::int32_t index, const std::vector<IpAddr>& servers) const {
    return call(bus_, "SetLinkDNS", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", index);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
        for (const IpAddr& a : servers) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
            if (r >= 0) r = sd_bus_message_append(m, "i", a.is_v4() ? AF_INET : AF_INET6);
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', a.data(), a.size());
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    });
}

Status ResolvedManager::set_link_domains_all(std::int32_t index) const {
    // The array's element count, 1, comes before its elements. The root domain "." with the flag
    // set is a routing-only domain that matches every name, so it steers lookups to this link
    // without serving as a search suffix.
    return call(bus_, "SetLinkDomains",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ia(sb)", index, 1, ".", 1); });
}

Status ResolvedManager::set_link_default_route(std::int32_t index, bool on) const {
    // sd-bus reads a boolean argument as an int, hence the conversion.
    return call(bus_, "SetLinkDefaultRoute",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", index, on ? 1 : 0); });
}

Result<ResolvedManager> resolved_connect() {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) return std::unexpected(Error::from_os(-r).context("connecting to the system bus"));
    // The manager is only named here: sd-bus needs no object made up front.
    return ResolvedManager(bus);
}

// The three settings are separate calls: the first failure ends the function, and those already
// made are not undone.
Status resolved_set_link_dns(const std::vector<IpAddr>& servers, std::uint64_t index,
                             const std::filesystem::path& resolv_conf) {
    if (!names_stub_only(resolv_conf_nameservers(resolv_conf)))
        return fail(
            "{} does not use systemd-resolved's stub resolver, and other kinds of hosts are not supported yet",
            resolv_conf.string());
    // The bus takes a signed 32-bit index, so 2147483648 is refused here rather than changed by
    // the cast.
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail("interface index");
    const auto link = static_cast<std::int32_t>(index);
    QV_TRY(const ResolvedManager manager, resolved_connect());
    QV_TRY_VOID(manager.set_link_dns(link, servers));
    QV_TRY_VOID(manager.set_link_domains_all(link));
    QV_TRY_VOID(manager.set_link_default_route(link, true));
    return {};
}

}  // namespace qv::resolved
