#pragma once
// The set keeper: while a router is in a network, its record of the sets the chain names, those
// fetched and those still waiting; it decides which hashes this node serves, removes the kept
// files of sets the chain stops naming, and hands the fetched sets to the gate's router, which
// turns them into routes.
//
// The keeper lives on the gate's executor (the node's owner), where the router in force lives:
// every function here runs there, and others ask it. Only `served` is read from elsewhere, as
// immutable snapshots.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "blobs/blobs.hpp"
#include "control/definition.hpp"
#include "daemon/access/router.hpp"
#include "daemon/membership/links.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/sets/ask.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon::sets {

using control::SetHash;
using NodeId = p2p::NodeId;

// What the keeper needs of the gate that holds the router in force.
class SetsGate {
public:
    virtual ~SetsGate() = default;
    // The router in force; none while the gate holds none. A new router is built from it and
    // installed in one turn of the gate's executor, so no other edit comes between.
    virtual std::shared_ptr<const access::Router> router() const = 0;
    // Brings the sets' table to `next` (which the gate has not installed yet). Written mode only.
    virtual Status update_sets_table(const access::Router& next) = 0;
    // Installs `next` as the router in force, with the routes it lets out worked out from the
    // gate's members.
    virtual void install(std::shared_ptr<const access::Router> next) = 0;
    // Applies the network state in force again and recomputes the table.
    virtual void apply_and_compute() = 0;
};

// A set this node holds from a fetch; `from` is absent for one read back from the folder.
struct FetchedSet {
    access::Set set;
    std::optional<std::string> from;
    friend bool operator==(const FetchedSet&, const FetchedSet&) = default;
};

struct Waiting {
    SetHash hash{};
    std::vector<std::pair<std::string, AskOutcome>> asked;  // the last pass's attempts, in order
    friend bool operator==(const Waiting&, const Waiting&) = default;
};

// The sets of one network state.
struct ChainView {
    struct Named {
        SetHash hash{};
        std::vector<NodeId> members;  // who mentions it, in the definition's order, per mention
        friend bool operator==(const Named&, const Named&) = default;
    };
    std::map<std::string, Named> named;   // every set some member mentions that the chain gives a hash
    std::map<std::string, SetHash> sets;  // the chain's sets
    std::map<NodeId, std::string> names;  // every member's name
};
ChainView chain_view_build(const control::Definition& definition);

struct Kept {
    std::optional<ChainView> chain;  // absent until the first network state
    std::map<std::string, FetchedSet> fetched;
    std::map<std::string, Waiting> waiting;
    std::set<SetHash> said;  // waits already reported at INFO; only grows
};

// What the set server answers from: the served hashes and a store of their canonical texts.
// Never changed once made: the keeper makes a new one and swaps it in.
struct Served {
    std::set<SetHash> hashes;
    std::shared_ptr<const blobs::Store> store = std::make_shared<const blobs::Store>();
    bool serves(const SetHash& hash) const { return hashes.contains(hash); }
};

// The Served in force: swapped by the keeper on its owner, read by the set server's streams on
// the endpoint's executor, each stream keeping the snapshot it started with.
class ServedCell {
public:
    std::shared_ptr<const Served> get() const { return cell_.get().value; }
    void set(std::shared_ptr<const Served> next) { cell_.set(std::move(next)); }
    // The snapshot in force's parts.
    bool serves(const SetHash& hash) const { return get()->serves(hash); }
    std::set<SetHash> hashes() const { return get()->hashes; }
    std::shared_ptr<const blobs::Store> store() const { return get()->store; }

private:
    async::Watch<std::shared_ptr<const Served>> cell_{std::make_shared<const Served>()};
};

struct SetKeeper {
    std::shared_ptr<p2p::Endpoint> endpoint;
    std::filesystem::path dir;  // the state directory's "sets"
    std::shared_ptr<Links> links;
    std::shared_ptr<SetsGate> gate;
    std::shared_ptr<ServedCell> served = std::make_shared<ServedCell>();
    Kept kept;
    // Wakes the fetcher: each notification moves the version, which the fetcher's next wait
    // sees even when it came while nobody waited.
    async::Watch<std::uint64_t> wake{0};
    AskLimits limits;
    // Counters for the benchmarks and tests: kept files written and removed, store rebuilds,
    // routers handed to the gate.
    std::atomic<std::size_t> files_written = 0, files_removed = 0, store_builds = 0, handed = 0;

    void notify() { wake.set(wake.get().value + 1); }
};

// The keeper of a router entering a network: `fetched` holds the router's held sets (read back
// before), each announced with INFO "a set fetched before, read back" {set, hash}.
std::shared_ptr<SetKeeper> keeper_new(std::shared_ptr<p2p::Endpoint> endpoint, std::filesystem::path dir,
                                      std::shared_ptr<Links> links, std::shared_ptr<SetsGate> gate);

// A new network state: when its view of the sets differs from the last (or there was none),
// sets_keep runs and the fetcher is woken.
void keeper_take_network_state(SetKeeper& keeper, const control::Definition& definition);

// Brings fetched, waiting, served, the kept files and the gate's held sets into line with the
// chain and the router in force. Never fails; problems are logged.
void sets_keep(SetKeeper& keeper);

// The keeper among the membership's listeners.
class KeeperListener final : public NetworkListener {
public:
    explicit KeeperListener(std::shared_ptr<SetKeeper> keeper) : keeper_(std::move(keeper)) {}
    std::string describe() const override;
    void network_changed(const control::Definition& definition) override {
        keeper_take_network_state(*keeper_, definition);
    }

private:
    std::shared_ptr<SetKeeper> keeper_;
};

// The keeper's fields by name, for the debug log.
std::string keeper_debug_text(SetKeeper& keeper);

}  // namespace qv::daemon::sets
