#pragma once
// The set keeper's view of a member's TUN gate: the router in force is the gate's applied one,
// read and replaced on the gate's executor, where the keeper and its fetcher run too.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "daemon/gate/gate.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/sets/keeper.hpp"

namespace qv::daemon::core {

class GateSets final : public sets::SetsGate {
public:
    explicit GateSets(std::shared_ptr<gate::Choice> choice) : choice_(std::move(choice)) {}
    std::shared_ptr<const access::Router> router() const override { return choice_->applied.router; }
    Status update_sets_table(const access::Router& next) override;
    void install(std::shared_ptr<const access::Router> next) override;
    void apply_and_compute() override;

private:
    std::shared_ptr<gate::Choice> choice_;
};

// Hands each new network state to the keeper on the gate's executor.
class KeeperOnGate final : public NetworkListener {
public:
    KeeperOnGate(std::shared_ptr<sets::SetKeeper> keeper, asio::any_io_executor ex)
        : keeper_(std::move(keeper)), ex_(std::move(ex)) {}
    std::string describe() const override { return "SetKeeper"; }
    void network_changed(const control::Definition& definition) override;

private:
    std::shared_ptr<sets::SetKeeper> keeper_;
    asio::any_io_executor ex_;
};

}  // namespace qv::daemon::core
