#pragma once
// The membership of the one network this node is a member of: its chain and definition, what
// the gossip loop keeps about the other members, the link records, the topic to broadcast on
// and the gates that hear of every new network state.
//
// One owner, the node's packet executor, calls every operation (each asserts it), so nothing
// here takes a lock. Broadcasting only queues (GossipTopic), so it happens without waiting.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "control/gossip.hpp"
#include "control/network_chain.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/config/config.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/membership/chain_store.hpp"
#include "daemon/membership/links.hpp"
#include "daemon/membership/topic.hpp"

namespace qv::daemon {

inline constexpr std::string_view kMembershipTarget = "quorvanetd::membership";
// What this daemon announces it runs: "quorvanetd" and the version text.
std::string software_text();
// The most block-record bytes in one block message, the first block aside.
inline constexpr std::size_t kBlockBatchBudget = 57344;
// Replies and asks wait a random 0 to 3 s, so that one member answers and the others hear it.
inline constexpr Millis kReplyDelay{3000};
// A member's messages make this node announce out of schedule at most this often: each
// answer that leaves us behind asks again, and a member must not drive our sending.
inline constexpr Millis kAskSpacing{1000};
// How many senders' last asks are remembered; beyond it every sender counts as one.
inline constexpr std::size_t kAskSendersKept = 1024;
// A longer branch arrives a batch at a time while ours is still the longer one; the blocks seen
// of it are kept up to this many record bytes, and merged once they make it longer.
inline constexpr std::size_t kBranchBytesLimit = std::size_t(32) << 20;
// This node's link message goes out at least this long after the previous one.
inline constexpr Millis kRecordSpacing{5000};
inline constexpr Millis kAskingWindow{60000};

// A gate told of every new network state.
class NetworkListener {
public:
    virtual ~NetworkListener() = default;
    virtual std::string describe() const = 0;
    virtual void network_changed(const control::Definition& definition) = 0;
};

struct AnnouncementEntry {
    control::Announce announce;
    std::uint64_t time = 0;  // the sender's wall clock, milliseconds
    Instant stored{};
};

struct RecordDue {
    std::optional<Instant> due;
    std::optional<Instant> last;
    std::uint64_t time = 0;
    std::optional<Instant> asking_until;
    bool news = false;
};

// Blocks of a branch that leaves ours at `at`: linked to our block below `at` and to each
// other, each signed by the owner; not yet longer than ours.
struct PartialBranch {
    std::uint64_t at = 0;
    std::vector<control::SignedBlock> blocks;
    std::size_t bytes = 0;
    std::uint64_t tip() const { return at + blocks.size() - 1; }
};

struct MembershipState {
    explicit MembershipState(control::Chain c) : chain(std::move(c)) {}

    control::Chain chain;
    std::optional<std::uint64_t> news_from;
    std::unordered_map<p2p::NodeId, AnnouncementEntry, control::KeyHash> announcements;
    std::optional<Instant> reply;
    std::optional<std::uint64_t> reply_from;
    std::optional<Instant> ask;
    std::optional<std::uint64_t> fork_reported;
    LinkStore links;
    RecordDue record;
    std::optional<PartialBranch> branch;
    // When each sender's messages last made this node ask (the ask's due time).
    std::unordered_map<p2p::NodeId, Instant, control::KeyHash> asked_for;
};

// Where adopted blocks came from: a member's message, or the owner's tools and the chain file.
struct Via {
    std::optional<p2p::NodeId> gossip_from;  // none: outside
};

struct OutsideAdopted {};
struct OutsideUnchanged {};
struct OutsideForked {
    std::uint64_t at = 0;
};
using OutsideOutcome = std::variant<OutsideAdopted, OutsideUnchanged, OutsideForked>;

struct MembershipSettings {
    std::filesystem::path path;  // the stored chain file
    std::vector<config::Hint> hints;
    std::uint64_t announce_interval_secs = 300;
    std::shared_ptr<const Clock> clock;  // the system clock when none
    std::string software = software_text();
    // The owner whose thread alone calls the membership; none: a test's single thread.
    asio::any_io_executor owner;
    // Where the stored chain is written; none: in the owner's own call.
    std::optional<asio::any_io_executor> blocking;
};

class Membership : public std::enable_shared_from_this<Membership> {
public:
    // Refreshes before returning: members are admitted from here on.
    static std::shared_ptr<Membership> create(control::Chain chain, const crypto::SecretKey& key,
                                              std::shared_ptr<Admission> admission,
                                              MembershipSettings settings);

    const p2p::NodeId& me() const { return me_; }
    const control::NetworkId& network() const { return network_; }
    const std::filesystem::path& path() const { return path_; }
    Millis announce_interval() const { return announce_interval_; }
    Instant started() const { return started_; }
    const std::shared_ptr<Admission>& admission() const { return admission_; }
    const std::vector<config::Hint>& hints() const { return hints_; }
    const std::vector<std::shared_ptr<NetworkListener>>& listeners() const { return listeners_; }
    const Clock& clock() const { return *clock_; }
    Instant now() const { return clock_->now(); }

    void stop();
    bool stopped() const { return stopped_.load(); }

    control::Chain chain_blocks() const;
    control::Definition definition() const;
    const std::shared_ptr<GossipTopic>& gossip_sender() const { return gossip_; }
    void set_gossip(std::shared_ptr<GossipTopic> sender) { gossip_ = std::move(sender); }
    void set_listeners(std::vector<std::shared_ptr<NetworkListener>> listeners) {
        listeners_ = std::move(listeners);
    }
    void set_links(std::shared_ptr<Links> links) { links_ = std::move(links); }
    const std::shared_ptr<Links>& links() const { return links_; }
    void set_hints(std::vector<config::Hint> hints) { hints_ = std::move(hints); }
    // At most 3 other members, in a random order.
    std::vector<p2p::NodeId> other_member_ids() const;

    // Runs `f` on the state.
    template <class F>
    auto with_state(F&& f) {
        expect_owner();
        return f(state_);
    }
    template <class F>
    auto with_state(F&& f) const {
        expect_owner();
        return f(static_cast<const MembershipState&>(state_));
    }

    // Wakes the gossip loop to read its deadlines again.
    void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }
    void wake() const;

    // ---- Adoption ----
    Result<control::MergeOutcome> apply_blocks(const std::vector<control::SignedBlock>& blocks,
                                               const Via& via);
    Result<OutsideOutcome> apply_outside_blocks(const std::vector<control::SignedBlock>& blocks);

    // ---- The stored chain ----
    // Writes the chain (off the owner when the settings name a pool) and waits for the outcome.
    asio::awaitable<Status> chain_file_store();
    // Removes the file once the writes asked before are done.
    asio::awaitable<Status> chain_file_remove();
    // Once the writes asked so far are done.
    asio::awaitable<void> chain_file_flushed();

    // ---- Refresh and links ----
    void refresh();
    void links_current();
    std::set<p2p::NodeId> links_collect(const MembershipState& state) const;

    // ---- Announcements and broadcasting ----
    void announce();
    void broadcast_blocks(std::uint64_t from);
    std::optional<Bytes> sign_message(control::GossipPayload payload, std::uint64_t time) const;
    static void broadcast(GossipTopic& sender, Bytes message);

    // ---- What the gossip loop does with messages and its deadlines ----
    void handle_announce(const p2p::NodeId& sender, std::uint64_t time, const control::Announce& a);
    void handle_blocks(const p2p::NodeId& sender, const control::Blocks& b);
    void schedule_record(Millis delay, bool news);
    // Announces soon, at most once per kAskSpacing for each sender whose message asks for it.
    void ask_now(const p2p::NodeId& sender);

private:
    Membership(control::Chain chain, const crypto::SecretKey& key, std::shared_ptr<Admission> admission,
               MembershipSettings settings);
    // Keeps or extends the partial branch with a batch that merged as NotLonger at `at`; true
    // when the branch grew.
    bool keep_branch(MembershipState& s, std::uint64_t at, const std::vector<control::SignedBlock>& blocks);
    std::vector<control::HeadRef> asking_locator(const MembershipState& s) const;
    // Asserts that the caller runs on the owner.
    void expect_owner() const;

    const crypto::SecretKey key_;
    const p2p::NodeId me_;
    const control::NetworkId network_;
    const std::filesystem::path path_;
    const std::shared_ptr<const Clock> clock_;
    const Instant started_;
    const Millis announce_interval_;
    const std::string software_;
    const std::shared_ptr<Admission> admission_;

    const asio::any_io_executor owner_;
    const std::shared_ptr<ChainStore> store_;

    std::vector<config::Hint> hints_;
    MembershipState state_;
    std::vector<std::shared_ptr<NetworkListener>> listeners_;
    std::shared_ptr<GossipTopic> gossip_;
    std::shared_ptr<Links> links_;
    std::function<void()> waker_;
    // Also read by the stored chain's writer, off the owner.
    std::atomic<bool> stopped_{false};
};

}  // namespace qv::daemon
