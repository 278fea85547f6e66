#pragma once
// A customer device's start: which ticket it works from (the registrar's newer one kept in the
// state folder, or the one `attach` wrote into the configuration), its routers as its only
// peers, the TUN gate on the customer side with default routes through them and the router
// choice by measurement, and the renewal with the registrar. Trouble with the kept ticket or the
// registrar is logged, never an end of the start.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/customer/kept_ticket.hpp"
#include "daemon/customer/targets.hpp"
#include "daemon/gate/gate.hpp"
#include "daemon/gate/renew_state.hpp"
#include "daemon/node/node.hpp"

namespace qv::daemon::customer {

inline constexpr std::string_view kDaemonTarget = "quorvanetd::daemon";

// What the customer role holds once started; the status report reads it.
struct CustomerRole {
    std::shared_ptr<gate::TunGate> gate;
    control::NetworkId network{};
    std::shared_ptr<gate::Renew> renew;  // none without [access] registrar
    // The routers in force; the renewal replaces them (on the owner).
    std::shared_ptr<std::vector<config::AccessRouter>> routers;
};

// The ticket the device works from, with its age and, for a kept one, when it was fetched.
struct TicketInUse {
    AccessTarget target;
    std::chrono::nanoseconds age{0};
    std::optional<std::uint64_t> fetched;  // seconds since the epoch
};

// Steps over the kept ticket at `path`: the configured target is used when the kept one is
// missing or does not fit it; every reason is logged. `config_age` is the configuration's.
TicketInUse ticket_in_use(const AccessTarget& configured, const std::filesystem::path& path,
                          std::chrono::nanoseconds config_age, std::uint64_t now_ms);

// The time since the configuration file was last written; zero when unknown or in the future.
std::chrono::nanoseconds config_file_age(const std::filesystem::path& path);

asio::awaitable<Status> daemon_attach_as_customer(Node& d);

}  // namespace qv::daemon::customer
