/*
 * Creates the overlay's interface, connects it to the host's routing and starts the engine on it.
 * bring_up_interface runs the steps in order: interface, then either a routing domain of its own
 * or the exit's rules and DNS, then the engine. Name and index come from the interface and feed
 * the later steps, so it has to be made first. The exit steps undo their own rules when they fail,
 * and the engine's failure undoes them too. InterfaceMaker and ExitHost let a caller replace the
 * system calls.
 */
#include "daemon/gate/bring_up.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "daemon/access/first_tables.hpp"
#include "daemon/access/ways.hpp"
#include "daemon/gate/state.hpp"
#include "daemon/kernel/overlay_vrf.hpp"
#include "daemon/state/state_dir.hpp"
#include "dataplane/p2p_link.hpp"
#include "dataplane/tun_device.hpp"
#include "netlink/rules.hpp"
#include "netlink/sync.hpp"
#include "resolved/resolved.hpp"

namespace qv::daemon::gate {
namespace {

constexpr std::string_view kPlatformTarget = "quorvanetd::platform::linux";
// The kernel's interface names hold 15 bytes and the terminating zero (IFNAMSIZ).
constexpr std::size_t kInterfaceNameMax = 15;

// Another device holds the name: the TUN device itself could not be made for EEXIST or EBUSY. The
// same errors from a later step (a route that the host already has) are no clash of names, and
// trying other names for them would only hide the cause.
bool name_taken(const Error& e) {
    // Both the code and the failing step must match. The chain is tested for being empty before
    // its front is read.
    return (e.os_error() == EEXIST || e.os_error() == EBUSY) && !e.chain().empty() &&
           e.chain().front().starts_with("creating the TUN device");
}

std::string family_name(AddressFamily f) { return f == AddressFamily::v4 ? "IPv4" : "IPv6"; }

std::string joined_via(const std::vector<std::string>& via) {
    return fmt::format("[{}]", fmt::join(via, ", "));
}

// The router's first tables, its access interface's rules and what carry's table still holds.
Result<access::Kernel> router_first_tables(const BringUpRequest& request, const BringUp& up) {
    // The caller must have checked that `request.router` is set.
    const access::Router& router = *request.router;
    const access::KernelHost host = request.kernel_host ? *request.kernel_host : access::kernel_host_system();
    QV_TRY(access::Kernel kernel,
           access::router_first_tables(router, request.state, request.me, up.index, host));
    // Customers' packets arrive on the access interface and are decided by the sets' table.
    QV_TRY(const std::string access_interface, interface_name_with_suffix(up.interface, "a"));
    QV_TRY_VOID(
        netlink::interface_rules_sync({access_interface}, {}, router.decide,
                                      netlink::InterfaceRules{access::router_sets_table(router), {}, {}}));
    std::vector<std::uint32_t> ways = access::router_tables_in_use(router);
    // The first table of the list is left out of the logged ways; the check keeps erase off an
    // empty list.
    if (!ways.empty()) ways.erase(ways.begin());
    std::vector<std::string> way_texts;
    for (std::uint32_t w : ways) way_texts.push_back(std::to_string(w));
    log::info(
        kTarget,
        "a router's two routing domains: the access side decides by the routes, the routers' interface carries",
        {log::field("decide", router.decide), log::field("carry", router.carry),
         log::field("sets", router.tables),
         log::field("ways", fmt::format("[{}]", fmt::join(way_texts, ", ")))});
    // carry's discard routes that an earlier run wrote, so that the first write keeps or removes them.
    QV_TRY(const std::vector<IpPrefix> left,
           netlink::table_unreachable_prefixes(access::router_carry_table(router)));
    kernel.carry_unreachable.insert(left.begin(), left.end());
    return kernel;
}

}  // namespace

Result<std::string> interface_name_with_suffix(std::string_view name, std::string_view suffix) {
    // Lengths count bytes: 14 and 1 make 15 and pass, 15 and 1 make 16 and fail. The name is
    // refused here and never cut short.
    if (name.size() + suffix.size() > kInterfaceNameMax)
        return fail("the interface name {}{} is longer than the kernel's {} bytes", name, suffix,
                    kInterfaceNameMax);
    std::string out(name);
    out += suffix;
    return out;
}

Result<tun::OverlayInterface> interface_create(const tun::InterfaceRequest& request,
                                               const InterfaceMaker& make) {
    auto first = make(request);
    if (first) return first;
    // Only the default name is replaced by another. A name chosen by the configuration fails when
    // it is taken, so the daemon never runs under a name nobody asked for.
    if (!name_taken(first.error()) || request.name != kDefaultInterfaceName)
        return std::unexpected(
            std::move(first).error().context(fmt::format("creating interface {}", request.name)));
    for (int n = 1; n <= 9; ++n) {
        auto name = interface_name_with_suffix(kInterfacePrefix, std::to_string(n));
        if (!name) return std::unexpected(std::move(name).error());
        // Each try starts from a copy of the request, so only the name differs.
        tun::InterfaceRequest next = request;
        next.name = *name;
        auto made = make(next);
        if (made) {
            log::warn(
                kTarget,
                "the default interface name is taken (another Kelvora daemon?): using the next free one",
                {log::field("taken", request.name), log::field("interface", made->name)});
            return made;
        }
        // Any other error ends the search, since a further name would not cure it.
        if (!name_taken(made.error()))
            return std::unexpected(
                std::move(made).error().context(fmt::format("creating interface {}", next.name)));
    }
    return fail(
        "creating interface {}: it and {}1 to {}9 are taken, by other Kelvora daemons on this computer?",
        request.name, kInterfacePrefix, kInterfacePrefix);
}

bool rp_filter_strict(const std::filesystem::path& path) {
    auto text = read_file(path, 64);
    // A file that cannot be read counts as not strict; the result only decides a warning.
    if (!text) return false;
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    // The kernel ends the value with a newline, hence the trimming: "1" and a newline is strict,
    // while 2 (loose) and 0 (off) are not.
    return t == "1";
}

// Removes just the families recorded in `exit`, so it also fits a set-up that stopped half way.
void exit_remove(const ExitSetUp& exit, const ExitHost& host) {
    if (host.remove) host.remove(exit.families);
    else default_route_rules_at_stop(exit.families);
}

Result<ExitSetUp> exit_set_up(const ExitRequest& request, const ExitHost& host) {
    ExitSetUp out;
    const bool any_default = std::any_of(request.routes.begin(), request.routes.end(),
                                         [](const auto& r) { return r.prefix.len() == 0; });
    // Without a default route there is no exit: the empty result means no rules and no DNS change.
    if (!any_default) return out;
    const auto others = host_interface_names(request.interface, host.sys_class_net);
    // Checked before the first rule is installed, so this refusal has nothing to undo.
    if (!others.empty())
        return fail(
            "another Kelvora daemon runs here ({}): only one per computer can send everything through an exit",
            fmt::join(others, ", "));
    for (AddressFamily family : kAddressFamilies) {
        const bool v6 = family == AddressFamily::v6;
        const auto route = std::find_if(request.routes.begin(), request.routes.end(), [&](const auto& r) {
            return r.prefix.len() == 0 && r.prefix.addr().is_v6() == v6;
        });
        // A family without a default route is skipped and its traffic keeps the host's routing.
        if (route == request.routes.end()) continue;
        // The port stays 0 when no socket of this family is bound; otherwise the first such socket
        // gives it.
        std::uint16_t port = 0;
        for (const auto& s : request.sockets)
            if (s.address().is_v6() == v6) {
                port = s.port();
                break;
            }
        const Status installed = host.install ? host.install(family, request.index, port)
                                              : netlink::policy_rules_install(v6, request.index, port);
        if (!installed) {
            // `out` lists the families installed so far. If one went in and the second fails, the
            // first is removed again, so no half exit remains after the error.
            exit_remove(out, host);
            return std::unexpected(
                Error(installed.error()).context(fmt::format("routing {} into the overlay", route->prefix)));
        }
        log::info(kPlatformTarget, "default route into the overlay",
                  {log::field("prefix", route->prefix), log::field("via", joined_via(route->via)),
                   log::field("quic_port", port)});
        // Recorded only after success, because exit_remove and the checks below rely on this list.
        out.families.push_back(family);
    }
    // The setting concerns IPv4 alone, so it is read only when that family's default route was
    // installed.
    if (std::find(out.families.begin(), out.families.end(), AddressFamily::v4) != out.families.end() &&
        rp_filter_strict(host.rp_filter))
        log::warn(kPlatformTarget,
                  "strict reverse-path filtering (net.ipv4.conf.all.rp_filter = 1) drops replies that arrive "
                  "outside the overlay; set it to 2");
    if (out.families.size() == 1)
        log::warn(kPlatformTarget,
                  "only one family's default route goes through the exit; the other leaves outside it",
                  {log::field("family", family_name(out.families.front()))});
    if (request.dns.empty()) {
        log::warn(kPlatformTarget,
                  "`[dns] servers = []`: DNS is left to the host, and may go around the exit");
        // This is still a success: the rules stay, and the empty `dns` records that the host's DNS
        // was not touched.
        return out;
    }
    const Status dns = host.link_dns ? host.link_dns(request.index, request.dns)
                                     : resolved::resolved_set_link_dns(request.dns, request.index);
    if (!dns) {
        // DNS that stayed outside would defeat the exit, so its failure takes the routing rules
        // back as well.
        exit_remove(out, host);
        return std::unexpected(
            Error(dns.error())
                .context(
                    "sending DNS through the exit (ADR 0018); `[dns] servers = []` leaves DNS to the host"));
    }
    log::info(kPlatformTarget, "DNS for all names through the exit",
              {log::field("servers", fmt::format("[{}]", fmt::join(request.dns, ", ")))});
    // Set last, so that servers are listed only if the link really received them.
    out.dns = request.dns;
    return out;
}

// The endpoint must not be null: it gives the executor, the bound sockets and the engine's dialer.
Result<BringUp> bring_up_interface(const BringUpRequest& request, std::shared_ptr<p2p::Endpoint> endpoint,
                                   const InterfaceMaker& make, const ExitHost& host) {
    const auto ex = endpoint->executor();
    // The lambda holds `ex` by reference, which is fine because the maker is used only within this
    // call.
    const InterfaceMaker maker =
        make ? make : [&](const tun::InterfaceRequest& r) { return tun::overlay_interface_create(ex, r); };
    QV_TRY(tun::OverlayInterface made, interface_create(request.interface, maker));
    BringUp out;
    out.interface = made.name;
    // Name and index are copied now because the device is moved into the engine's packet device
    // further down.
    out.index = made.device.index();

    if (request.vrf) {
        // In a routing domain of its own the overlay sends nothing through an exit's rules.
        const auto& router = request.router;
        QV_TRY_VOID(kernel::overlay_vrf_setup(out.interface, *request.vrf, request.uplink, request.ipv6_range,
                                              request.ipv4_range,
                                              router ? std::optional(access::router_carry_table(*router))
                                                     : std::nullopt,
                                              router && router->computed_mode()));
        if (router) {
            // Runs after the routing domain is set up and reads the name and index already stored
            // in `out`.
            QV_TRY(out.kernel, router_first_tables(request, out));
        }
    } else {
        ExitRequest exit;
        exit.interface = out.interface;
        exit.index = out.index;
        exit.routes = request.routes;
        exit.dns = request.dns;
        // The bound sockets supply each family's port for the policy rules.
        exit.sockets = endpoint->bound_sockets();
        QV_TRY(out.exit, exit_set_up(exit, host));
    }

    auto device = std::make_shared<dataplane::TunPacketDevice>(std::move(made.device));
    auto engine = dataplane::Engine::create(ex, std::make_shared<dataplane::EndpointDialer>(endpoint), device,
                                            request.settings, request.options);
    if (!engine) {
        // With a routing domain `out.exit` lists no family, so this takes back rules only on the
        // exit's path.
        exit_remove(out.exit, host);
        return std::unexpected(std::move(engine).error());
    }
    out.engine = std::move(*engine);
    return out;
}

}  // namespace qv::daemon::gate
