#include "daemon/gate/resolver.hpp"

#include "base/log.hpp"

namespace qv::daemon::gate {

Result<std::shared_ptr<dns::FrontServer>> gate_resolver_start(const Routing& routing,
                                                              const std::string& interface,
                                                              const IpAddr& ipv6,
                                                              const std::optional<IpPrefix>& ipv4) {
    if (!routing.resolver) return nullptr;
    if (routing.router) {
        // A router offers the view service instead of the front, which this build does not have.
        log::warn("quorvanetd::resolver", not_built("the view service for the routers").root());
        return nullptr;
    }
    dns::FrontStart start;
    start.settings.here = routing.resolver->here;
    start.settings.abroad = dns::View::here();
    start.bind.device = interface;
    start.bind.addresses.push_back(ipv6);
    if (ipv4) start.bind.addresses.push_back(ipv4->addr());
    start.device = interface;
    auto server = dns::dns_front_start(std::move(start));
    if (!server)
        return std::unexpected(std::move(server).error().context("starting the network's DNS server"));
    return std::make_shared<dns::FrontServer>(std::move(*server));
}

}  // namespace qv::daemon::gate
