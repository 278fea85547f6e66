#pragma once
// The access ticket's renewal: about once a day the device asks the registrar for its newest
// ticket with a request signed by its node key, only while it holds a router (the registrar is
// reached through them), and puts every ticket it gets into force and keeps it in the state
// folder. Failures back off from an hour, doubling, to a day; a refusal waits about a day; a
// 429 exactly an hour. The task never ends by itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "control/ticket.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/config/config.hpp"
#include "daemon/customer/registrar.hpp"
#include "daemon/gate/renew_state.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::customer {

inline constexpr std::string_view kRenewTarget = "quorvanetd::renew";

// How the task waits and asks; the daemon's are the real ones, tests move a clock by hand.
struct RenewWorld {
    virtual ~RenewWorld() = default;
    virtual Instant now() const = 0;
    virtual std::uint64_t wall_ms() const = 0;
    // Until `deadline` (false) or a signal on `wake` (true).
    virtual asio::awaitable<bool> wait_wake(gate::Renew& renew, Instant deadline) = 0;
    // Until a signal on `carried`.
    virtual asio::awaitable<void> wait_carried(gate::Renew& renew) = 0;
    // The router the device's traffic goes via now.
    virtual std::optional<std::string> current_router() = 0;
    virtual asio::awaitable<AskOutcome> ask(std::uint64_t now_secs) = 0;
    // Puts new routers into force: admission, the endpoint's addresses, the gate's state and
    // its choice's starting point.
    virtual void put_in_force(const std::vector<config::AccessRouter>& routers) = 0;
};

struct RenewContext {
    std::string registrar;                         // as configured
    std::vector<config::AccessRouter> configured;  // [access]'s routers, for in_place_of
    std::vector<config::AccessRouter> in_force;    // the routers the device works with now
    std::filesystem::path ticket_path;             // access.ticket
    std::chrono::seconds interval{86'400};
    std::chrono::seconds retry{3'600};
    std::shared_ptr<gate::Renew> renew;
    control::NetworkId network{};
    std::optional<IpPrefix> ipv4;
    std::chrono::nanoseconds age{0};  // of the ticket in force at start
    std::shared_ptr<RenewWorld> world;
};

// d − d/6 plus a whole number of milliseconds drawn from 0 to 2·d/6.
std::chrono::nanoseconds renew_jitter(std::chrono::nanoseconds d);

// "45 s", "60 min", "2 h".
std::string renew_delay_text(std::chrono::nanoseconds d);

// Checks a registrar's ticket, puts its routers into force, keeps it and records the fetch.
void renew_handle_ticket(RenewContext& ctx, const control::AccessTicket& ticket, const std::string& text);

asio::awaitable<void> renew_loop_run(RenewContext ctx);

// "Status { registrar: …, fetched: …, next: …, failed: …, refused: …, waiting: … }" and
// "Renew { status: Mutex { data: Status { … }, poisoned: false, .. }, wake: …, carried: … }".
std::string renew_status_debug_text(const gate::RenewStatus& s,
                                    ipc::debug::Layout layout = ipc::debug::Layout::compact);
std::string renew_debug_text(const gate::Renew& renew,
                             ipc::debug::Layout layout = ipc::debug::Layout::compact);

}  // namespace qv::daemon::customer
