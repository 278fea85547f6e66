/*
 * Fills one shared Front from the start request, binds the server's tasks to it and logs the
 * settings in force. The front is complete before the bind, because the bound tasks share it. A
 * failed bind returns its error before anything is logged.
 */
#include "dns/start.hpp"

#include <fmt/ranges.h>

#include "base/log.hpp"

namespace qv::dns {

Result<FrontServer> dns_front_start(FrontStart start) {
    auto front = std::make_shared<Front>();
    front->network = start.network;
    front->device = start.device;
    front->here = start.settings.here;
    front->abroad = start.settings.abroad;
    front->sets = prefix_lists_to_ranges(start.settings.sets);
    // Calling an empty std::function throws, so an unset test is replaced by one that gives up no
    // router.
    front->given_up = start.given_up ? std::move(start.given_up) : [](std::string_view) { return false; };
    view_service_addresses(*front, start.definition);
    auto tasks = dns_server_bind(Kind::front, front, start.port, start.bind);
    if (!tasks) return std::unexpected(std::move(tasks).error());
    std::vector<std::string> addresses;
    for (const auto& a : start.bind.addresses) addresses.push_back(a.to_string());
    std::vector<std::string> sets;
    // The name lists {a, b} and {c} are logged as [[a, b], [c]].
    for (const auto& names : resolver_view_names(start.settings.sets))
        sets.push_back(fmt::format("[{}]", fmt::join(names, ", ")));
    log::info("quorvanetd::resolver", "the network's DNS server answers (ADR 0031)",
              {log::field("addresses", fmt::format("[{}]", fmt::join(addresses, ", "))),
               log::field("here", start.settings.here),
               log::field("abroad", view_debug(start.settings.abroad)),
               log::field("sets", fmt::format("[{}]", fmt::join(sets, ", ")))});
    return FrontServer{std::move(front), std::move(*tasks)};
}

}  // namespace qv::dns
