#pragma once
// What a customer device attaches to, and the small pure steps that turn routers (from a ticket
// or from `[access]`) and `[[hint]]` entries into what the endpoint dials and the gate routes by.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "control/ticket.hpp"
#include "daemon/config/config.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon::customer {

struct AccessTarget {
    std::vector<config::AccessRouter> routers;  // in ticket or configuration order
    control::NetworkId network{};
    std::optional<IpPrefix> ipv4;  // the device's address with its pool's length
};

// The router's endpoint address: the relays of the "*" hints (a hint named like the router is
// not consulted), then its own relay and direct addresses. Always one, possibly empty. An
// endpoint address holds one relay: the router's own wins over a hint's, since it is where the
// router waits.
p2p::NodeAddr renew_router_endpoint_addr(const config::AccessRouter& router,
                                         const std::vector<config::Hint>& hints);

// A ticket's routers as records, in order; the first relay that is no URL fails the whole list
// with "router {}'s relay".
Result<std::vector<config::AccessRouter>> routers_from_ticket(
    const std::vector<control::TicketRouter>& routers);

// The routers' ids as 64 lowercase hexadecimal digits, sorted, without repeats.
std::vector<std::string> router_ids_text(const std::vector<config::AccessRouter>& routers);

// The same routers in the same order: names, ids, relays and direct addresses.
bool access_router_list_eq(const std::vector<config::AccessRouter>& a,
                           const std::vector<config::AccessRouter>& b);

// The network state a customer device routes by: the routers as its only nodes, each offering
// both default routes.
control::Definition customer_definition(const AccessTarget& target);

}  // namespace qv::daemon::customer
