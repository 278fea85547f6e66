/*
 * Pure conversions between the forms a router takes: a ticket's entry, a configured record, an
 * address to dial, an id text to compare and a node of a network definition. Each function builds
 * a new value and keeps no state. The start and the renewal use the same conversions, so a router
 * is dialled and routed alike whichever source it came from.
 */
#include "daemon/customer/targets.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/url.hpp"
#include "daemon/config/equality.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon::customer {

p2p::NodeAddr renew_router_endpoint_addr(const config::AccessRouter& router,
                                         const std::vector<config::Hint>& hints) {
    p2p::NodeAddr addr{router.id, {}, {}};
    // Set before the hints are read, so a hint's relay is taken only where the router has none,
    // and then only the first one.
    if (router.relay) addr.relay_url = (*router.relay)->href();
    for (const auto& h : hints) {
        if (h.name != "*") continue;
        if (h.relay && !addr.relay_url) addr.relay_url = (*h.relay)->href();
        for (const auto& d : h.direct) {
            const auto e = p2p::to_udp_endpoint(d);
            // Compared after conversion and searched each time, which keeps the first occurrence
            // in place. Hints with X and Y and a router with Y and Z give X, Y, Z.
            if (std::find(addr.direct.begin(), addr.direct.end(), e) == addr.direct.end())
                addr.direct.push_back(e);
        }
    }
    for (const auto& d : router.direct) {
        const auto e = p2p::to_udp_endpoint(d);
        if (std::find(addr.direct.begin(), addr.direct.end(), e) == addr.direct.end())
            addr.direct.push_back(e);
    }
    return addr;
}

Result<std::vector<config::AccessRouter>> routers_from_ticket(
    const std::vector<control::TicketRouter>& routers) {
    std::vector<config::AccessRouter> out;
    out.reserve(routers.size());
    for (const auto& r : routers) {
        config::AccessRouter a{r.name, r.id, std::nullopt, r.direct};
        if (r.relay) {
            auto url = Url::parse(*r.relay);
            // Returning here drops the routers already converted, so the caller never works from a
            // partial list.
            if (!url)
                return std::unexpected(Error(url.error()).context(fmt::format("router {}'s relay", r.name)));
            a.relay = std::make_shared<const Url>(std::move(*url));
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<std::string> router_ids_text(const std::vector<config::AccessRouter>& routers) {
    std::vector<std::string> out;
    out.reserve(routers.size());
    for (const auto& r : routers) out.push_back(to_hex(r.id));
    // std::unique removes only neighbours, so the sort has to come first. Ids b, a, b become a, b,
    // and two lists compare equal whatever their order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool access_router_list_eq(const std::vector<config::AccessRouter>& a,
                           const std::vector<config::AccessRouter>& b) {
    return ipc::equal(a, b);
}

control::Definition customer_definition(const AccessTarget& target) {
    control::Definition def;
    def.network = target.network;
    for (const auto& r : target.routers) {
        control::Node n;
        n.id = r.id;
        n.name = r.name;
        n.routes = {*IpPrefix::parse("0.0.0.0/0"), *IpPrefix::parse("::/0")};
        def.nodes.push_back(std::move(n));
    }
    return def;
}

}  // namespace qv::daemon::customer
