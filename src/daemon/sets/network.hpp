#pragma once
// The sets' part of a network that a router is in: the keeper, the fetcher's task and the set
// server in its slot, started when the node enters the network and stopped when it leaves; the
// reload's and the status report's views of them; and the start's reading back of the kept sets
// into the router.

#include <filesystem>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "base/async/task_set.hpp"
#include "daemon/access/router.hpp"
#include "daemon/sets/fetcher.hpp"
#include "daemon/sets/keeper.hpp"
#include "daemon/sets/server.hpp"
#include "ipc/records.hpp"

namespace qv::daemon::sets {

struct SetsInNetwork {
    std::shared_ptr<SetKeeper> keeper;
    std::shared_ptr<async::TaskSet> tasks;  // the fetcher
};

// The router with the sets kept in `dir` as its held copies (less those its configuration
// holds).
access::Router router_with_kept_sets(const access::Router& router, const std::filesystem::path& dir);

// Makes the keeper over the gate's router in force, starts the fetcher on `ex` and puts a set
// server over the keeper's Served into `slot`. The keeper still has to be listed among the
// membership's listeners.
std::shared_ptr<SetsInNetwork> sets_enter(std::shared_ptr<p2p::Endpoint> endpoint, std::filesystem::path dir,
                                          std::shared_ptr<Links> links, std::shared_ptr<SetsGate> gate,
                                          SetServerSlot& slot, asio::any_io_executor ex,
                                          AskLimits limits = {});

// Empties the slot and stops the fetcher; the kept files stay for the next entry.
void sets_leave(SetsInNetwork& sets, SetServerSlot& slot);

// The reload's last sets step, after it installed changed configured sets in the router in
// force: bring the sets into line and wake the fetcher.
void sets_after_reload(SetKeeper& keeper);

// The reload's sets step, on the gate's executor: the router in force takes `configured` (its
// [[set]] files read again) and keeps its routes or plan, its held copies and its settings. The
// same sets log INFO "the sets are as they were: nothing changes" and change nothing; others go
// to the sets' table first (written mode), then the router is installed, the state applied again
// and the table computed, and the keeper (when there is one) keeps the sets and wakes the
// fetcher. A failing sets' table installs nothing. No router in force: nothing.
Status sets_reload(SetsGate& gate, std::vector<access::Set> configured, SetKeeper* keeper);

// The status report's set lines: each held set's source ("fetched from {}", "fetched before, kept
// in the state directory") by name, and one "waiting" line per set still waited for.
void sets_report(SetKeeper& keeper, ipc::RouterInfo& info);

}  // namespace qv::daemon::sets
