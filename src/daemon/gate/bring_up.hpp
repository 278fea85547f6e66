#pragma once
// The part of a gate's start that touches the host, in this order: the overlay interface (the
// default name, else the first free of quorvanet1..9), the exit's default routes through policy
// rules with their warnings, the link's DNS (or, with a VRF, the overlay's own routing domain and
// an access router's first tables), and the data-plane engine on the interface. What a
// failing step leaves behind is undone here: the device is dropped (which removes the interface
// with its addresses and routes) and the exit's rules are removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/access/kernel_writer.hpp"
#include "daemon/access/router.hpp"
#include "daemon/gate/ranges.hpp"
#include "daemon/kernel/default_route.hpp"
#include "dataplane/engine.hpp"
#include "p2p/endpoint.hpp"
#include "tun/interface.hpp"

namespace qv::daemon::gate {

inline constexpr std::string_view kDefaultInterfaceName = "quorvanet0";
inline constexpr std::string_view kInterfacePrefix = "quorvanet";

// `name` followed by `suffix`, or an error when that is longer than a kernel interface name
// (15 bytes), so that no caller cuts or overruns the kernel's name field.
Result<std::string> interface_name_with_suffix(std::string_view name, std::string_view suffix);

using InterfaceMaker = std::function<Result<tun::OverlayInterface>(const tun::InterfaceRequest&)>;

// Creates the interface; when the name is the default one and taken (EEXIST or EBUSY), tries
// quorvanet1 to quorvanet9 and warns of the name used.
Result<tun::OverlayInterface> interface_create(const tun::InterfaceRequest& request,
                                               const InterfaceMaker& make);

// What the exit set-up asks of the host; tests replace the kernel's parts.
struct ExitHost {
    std::filesystem::path sys_class_net = "/sys/class/net";
    std::filesystem::path rp_filter = "/proc/sys/net/ipv4/conf/all/rp_filter";
    // Empty: netlink::policy_rules_install.
    std::function<Status(AddressFamily, std::uint32_t index, std::uint16_t port)> install;
    // Empty: the rules stay unless removed at stop (default_route_rules_at_stop).
    std::function<void(const std::vector<AddressFamily>&)> remove;
    // The link's DNS through the host's resolver; empty: resolved::resolved_set_link_dns.
    std::function<Status(std::uint32_t index, const std::vector<IpAddr>& servers)> link_dns;
};

struct ExitRequest {
    std::string interface;
    std::uint32_t index = 0;
    std::vector<ExitCandidate> routes;     // the routing settings' routes, in order
    std::vector<IpAddr> dns;               // `[dns] servers`
    std::vector<p2p::SocketAddr> sockets;  // the endpoint's bound sockets
};

struct ExitSetUp {
    std::vector<AddressFamily> families;  // in the order they were routed into the overlay
    std::vector<IpAddr> dns;              // the link's DNS servers, empty when none were set
};

// Whether strict reverse-path filtering is on: the file holds exactly "1" (white space aside).
bool rp_filter_strict(const std::filesystem::path& path);

// The exit's default routes: per family the first default route of the routes, into the
// overlay by policy rules, then the reverse-path and single-family warnings and the link's DNS.
// On a failure the families routed so far are removed again.
Result<ExitSetUp> exit_set_up(const ExitRequest& request, const ExitHost& host = {});
void exit_remove(const ExitSetUp& exit, const ExitHost& host = {});

struct BringUpRequest {
    tun::InterfaceRequest interface;
    std::optional<std::uint32_t> vrf;
    // With a VRF: whether what the node carries leaves by the host's uplink, and the overlay's
    // ranges that the main table routes back into the VRF.
    bool uplink = false;
    std::optional<IpPrefix> ipv4_range;
    IpPrefix ipv6_range;
    std::vector<ExitCandidate> routes;
    std::vector<IpAddr> dns;
    dataplane::OverlaySettings settings;
    dataplane::EngineOptions options;
    // An access router (with a VRF only): its first tables, from the network state as it stands,
    // written through `kernel_host` (none: the host's kernel).
    std::shared_ptr<const access::Router> router;
    control::Definition state;
    p2p::NodeId me{};
    std::optional<access::KernelHost> kernel_host;
};

struct BringUp {
    std::string interface;
    std::uint32_t index = 0;
    ExitSetUp exit;
    std::shared_ptr<dataplane::Engine> engine;
    access::Kernel kernel;  // a router's first record; empty without a router
};

// Runs on the endpoint's executor, which the engine then runs on.
Result<BringUp> bring_up_interface(const BringUpRequest& request, std::shared_ptr<p2p::Endpoint> endpoint,
                                   const InterfaceMaker& make = {}, const ExitHost& host = {});

}  // namespace qv::daemon::gate
