#pragma once
// Keeps the access side's DNS front in step with the router's computed routing: each new table
// gives the views (who answers names abroad, and which routers answer for each [resolver] set);
// when they differ from the last ones they are written into the running front, whole, with one
// INFO record. An unchanged table writes and logs nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/ip.hpp"
#include "control/definition.hpp"
#include "daemon/access/router.hpp"
#include "daemon/config/config.hpp"
#include "dns/front.hpp"

namespace qv::daemon::core {

// The access side's front as the follower finds it: none while the side runs no front. `front`
// belongs to `owner` (the executor of the side that starts and stops the front): it is read and
// replaced only there, and the follower writes the views into it there.
struct FrontSlot {
    asio::any_io_executor owner;
    std::shared_ptr<dns::Front> front;
};

struct SetView {
    std::vector<IpPrefix> prefixes;
    std::vector<std::optional<std::string>> routers;  // none: this place's own resolver
    friend bool operator==(const SetView&, const SetView&) = default;
};

struct Views {
    std::optional<std::string> abroad;  // none: names abroad are answered here
    std::vector<SetView> sets;
    friend bool operator==(const Views&, const Views&) = default;
};

// The views of a table, by the front's settings of the router that holds it.
Views views_settings_compute(const config::Resolver& resolver, const access::Router& router);

using TableWatch = async::Watch<std::shared_ptr<const access::Router>>;

// Follows `table` until cancelled. Without [resolver] it follows and writes nothing; views
// computed while no front runs still become the last ones.
asio::awaitable<void> views_follow_table_task(std::optional<config::Resolver> resolver,
                                              std::shared_ptr<TableWatch> table,
                                              std::shared_ptr<FrontSlot> slot,
                                              std::function<control::Definition()> definition);

}  // namespace qv::daemon::core
