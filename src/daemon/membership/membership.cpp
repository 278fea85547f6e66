/*
 * Keeps this node's copy of the chain and brings everything derived from it into step. Blocks from
 * gossip enter through handle_blocks, others through apply_outside_blocks; both meet in
 * apply_blocks, which merges them, queues the file write and calls refresh to rebuild roles,
 * address hints, the router set and the listeners' view. Announcements are compared with our head
 * and lead only to deadlines in state_ (ask, reply), after which wake() lets the loop reckon its
 * next wait again. No lock guards state_: the methods that touch it must run on the owner, as
 * expect_owner asserts.
 */
#include "daemon/membership/membership.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/async/owner.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "crypto/random.hpp"
#include "daemon/membership/jitter.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon {

namespace {

constexpr std::string_view T = kMembershipTarget;

// The log form of an optional text: Some("…") or None.
std::string optional_text(const std::optional<std::string>& t) {
    return t ? fmt::format("Some(\"{}\")", *t) : std::string("None");
}

}  // namespace

// ---- The object ----

Membership::Membership(control::Chain chain, const crypto::SecretKey& key,
                       std::shared_ptr<Admission> admission, MembershipSettings settings)
    : key_(key),
      me_(key.public_key()),
      network_(chain.network()),
      path_(std::move(settings.path)),
      clock_(settings.clock ? std::move(settings.clock) : std::make_shared<SystemClock>()),
      started_(clock_->now()),
      announce_interval_(seconds_to_millis(settings.announce_interval_secs)),
      software_(std::move(settings.software)),
      admission_(std::move(admission)),
      owner_(std::move(settings.owner)),
      store_(ChainStore::create(path_, std::move(settings.blocking))),
      hints_(std::move(settings.hints)),
      state_(std::move(chain)) {}

std::string software_text() { return "quorvanetd " + std::string(version_text()); }

std::shared_ptr<Membership> Membership::create(control::Chain chain, const crypto::SecretKey& key,
                                               std::shared_ptr<Admission> admission,
                                               MembershipSettings settings) {
    std::shared_ptr<Membership> m(
        new Membership(std::move(chain), key, std::move(admission), std::move(settings)));
    // Run before the pointer is handed out, so the admission table and address hints already match
    // the chain when the caller first sees the object. As refresh expects the owner, create must
    // be called there too.
    m->refresh();
    return m;
}

void Membership::stop() {
    expect_owner();
    // Set before the rest is torn down, so that apply_blocks and chain_file_store, which test it
    // first, do nothing from here on.
    stopped_.store(true);
    listeners_.clear();
    gossip_.reset();
    links_.reset();
    connections_close_removed(*admission_);
    wake();  // the loop sees the stop at its next turn
}

// A build with NDEBUG drops this check, and running on the owner is then wholly the caller's duty.
void Membership::expect_owner() const { assert(async::running_in_this_thread(owner_)); }

control::Chain Membership::chain_blocks() const {
    expect_owner();
    return state_.chain;
}

control::Definition Membership::definition() const {
    expect_owner();
    return state_.chain.state();
}

std::vector<p2p::NodeId> Membership::other_member_ids() const {
    expect_owner();
    std::vector<p2p::NodeId> ids;
    for (const auto& n : state_.chain.state().nodes)
        if (n.id != me_) ids.push_back(n.id);
    // A shuffle from the back: each place swaps with a random one at or before it, so with eight
    // other members any three may survive the cut below. Lists of none or one skip the loop.
    for (std::size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[crypto::random_u64() % i]);
    if (ids.size() > 3) ids.resize(3);
    return ids;
}

void Membership::wake() const {
    if (waker_) waker_();
}

// ---- Adoption ----

Result<control::MergeOutcome> Membership::apply_blocks(const std::vector<control::SignedBlock>& blocks,
                                                       const Via& via) {
    expect_owner();
    using namespace control::merge;
    // AllHeld is the answer that means no change, so callers need no separate case for a stopped
    // membership.
    if (stopped()) return control::MergeOutcome(AllHeld{});
    const bool has_sender = gossip_sender() != nullptr;
    std::optional<std::uint64_t> first;
    bool broadcast_after = false;
    control::MergeOutcome outcome;
    {
        auto merged = state_.chain.merge_blocks(blocks);
        if (!merged) return std::unexpected(control::to_error(merged.error()));
        outcome = *merged;
        if (std::holds_alternative<AllHeld>(outcome) || std::holds_alternative<Unlinked>(outcome))
            return outcome;
        if (auto* n = std::get_if<NotLonger>(&outcome)) {
            // The height of the last reported fork is remembered, and shared with handle_announce,
            // so a branch that keeps arriving is logged once rather than with each batch.
            if (state_.fork_reported != n->at) {
                state_.fork_reported = n->at;
                log::warn(
                    T,
                    "a branch of the chain no longer than ours: the owner signed on two devices; keeping "
                    "ours until the owner signs on top of one",
                    {log::field("at", n->at)});
            }
            return outcome;
        }
        // `first` is the lowest height whose block is new to us. An extension from 9 starts at 10,
        // while a longer branch names its first differing height itself.
        if (auto* e = std::get_if<Extended>(&outcome)) first = e->from + 1;
        if (auto* f = std::get_if<LongerBranch>(&outcome)) first = f->at;
        // The pending ask was meant for the old head. If the sender is still ahead after this
        // batch, handle_blocks sets a new one.
        state_.ask.reset();
        // Whatever part of a longer branch was kept is judged again against the new chain.
        state_.branch.reset();
        // Blocks that came by gossip are not sent out again, and a waiting reply is dropped. Other
        // blocks are broadcast when there is a topic; without one, the lowest new height is kept
        // in news_from: 7 followed by 5 leaves 5, and 5 followed by 7 stays 5.
        if (via.gossip_from) {
            state_.reply.reset();
            state_.reply_from.reset();
        } else if (has_sender) {
            broadcast_after = true;
        } else if (!state_.news_from || *state_.news_from > *first) {
            state_.news_from = first;
        }
    }
    // The text of the whole chain is taken here, ahead of refresh, since a listener called there
    // may stop the membership.
    store_->store_later(control::chain_to_text(state_.chain.blocks()));
    refresh();
    const control::Definition def = definition();
    const std::string via_text = via.gossip_from ? "gossip" : "outside";
    const std::string from_text = optional_text(
        via.gossip_from ? std::optional<std::string>(short_id(*via.gossip_from)) : std::nullopt);
    if (auto* f = std::get_if<LongerBranch>(&outcome)) {
        log::warn(T, "followed a longer branch of the chain",
                  {log::field("at", f->at), log::field("height", f->height), log::field("via", via_text),
                   log::field("from", from_text)});
    } else {
        log::info(T, "adopted blocks",
                  {log::field("height", def.height), log::field("members", def.nodes.size()),
                   log::field("via", via_text), log::field("from", from_text)});
    }
    if (!control::definition_node_by_id(def, me_))
        log::warn(T, "the network no longer lists this node: it is no longer a member");
    // broadcast_blocks looks the sender up again instead of relying on has_sender, because a
    // listener run by refresh may have stopped the membership in between.
    if (broadcast_after) broadcast_blocks(*first);
    return outcome;
}

Result<OutsideOutcome> Membership::apply_outside_blocks(const std::vector<control::SignedBlock>& blocks) {
    if (!blocks.empty() && blocks.front().block.network != network_)
        return fail("these blocks are of network {}, this node is in {}",
                    to_hex(blocks.front().block.network), to_hex(network_));
    QV_TRY(auto outcome, apply_blocks(blocks, Via{}));
    using namespace control::merge;
    if (std::holds_alternative<Extended>(outcome) || std::holds_alternative<LongerBranch>(outcome))
        return OutsideOutcome(OutsideAdopted{});
    if (auto* n = std::get_if<NotLonger>(&outcome)) return OutsideOutcome(OutsideForked{n->at});
    // AllHeld and Unlinked both end here, so a caller is not told whether the blocks were known
    // already or did not connect to our chain.
    return OutsideOutcome(OutsideUnchanged{});
}

// ---- The stored chain ----

asio::awaitable<Status> Membership::chain_file_store() {
    expect_owner();
    // A stopped membership reports success without writing, so a late call cannot bring the file
    // back after chain_file_remove. Otherwise the text is built before the first suspension and
    // shows the chain as it is now.
    if (stopped()) co_return Status{};
    co_return co_await store_->store(control::chain_to_text(state_.chain.blocks()));
}

asio::awaitable<Status> Membership::chain_file_remove() { return store_->remove(); }

asio::awaitable<void> Membership::chain_file_flushed() { return store_->flushed(); }

// ---- Refresh ----

void Membership::refresh() {
    expect_owner();
    const control::Definition def = definition();
    std::vector<std::shared_ptr<p2p::Connection>> to_close;
    {
        // The role map is built whole and handed over in one go, so a node that left the
        // definition loses its role without being looked for.
        decltype(AdmissionTable::roles) roles;
        roles.reserve(def.nodes.size() + def.customers.size());
        for (const auto& n : def.nodes) roles[n.id] = Role::Member;
        for (const auto& [id, addr] : def.customers.by_id) roles[id] = Role::Access;
        to_close = admitted_set_roles(admission_->table()->table, std::move(roles));
    }
    // Closed only once the new roles are in place, so a removed peer that reconnects at once is
    // judged by them.
    for (auto& c : to_close) admission_->close_connection(c, kNotAMemberCode, kRemoved);
    {
        AdmissionTable& t = admission_->table()->table;
        std::vector<p2p::NodeAddr> kept;
        for (const auto& n : def.nodes) {
            if (n.id == me_) continue;
            p2p::NodeAddr addr{n.id, {}, {}};
            for (const auto& h : hints_) {
                // A hint applies by exact name, or to every other member when its name is "*". The
                // first relay found wins, while direct addresses add up: with a "*" relay listed
                // ahead of a node's own, the node gets the "*" one and the direct addresses of
                // both.
                if (h.name != "*" && h.name != n.name) continue;
                if (h.relay && !addr.relay_url) addr.relay_url = (*h.relay)->href();
                for (const auto& d : h.direct) addr.direct.push_back(p2p::to_udp_endpoint(d));
            }
            if (addr.relay_url || !addr.direct.empty()) kept.push_back(std::move(addr));
        }
        const auto lookup_handle = admission_->lookup();
        auto* lookup = lookup_handle.get();
        // What the last refresh put in is taken out before the new addresses go in; otherwise a
        // node that left, or whose hint no longer matches, would keep its old address. `hinted` is
        // the list that makes this possible, so it must name exactly what was set.
        if (lookup)
            for (const auto& id : t.hinted) lookup->remove(id);
        t.hinted.clear();
        for (const auto& a : kept) {
            if (lookup) lookup->set(a);
            t.hinted.insert(a.id);
        }
    }
    if (links_) links_->routers.set_if_changed(links_collect(state_));
    // A copy: a listener may stop the membership, which empties the list.
    const auto listeners = listeners_;
    for (const auto& l : listeners) l->network_changed(def);
}

// ---- Links ----

std::set<p2p::NodeId> Membership::links_collect(const MembershipState& s) const {
    std::set<p2p::NodeId> out;
    for (const auto& n : s.chain.state().nodes) {
        if (n.id == me_) continue;
        // Having sent a link record that is still held is enough to count as a router, even with
        // no routes or sets in the definition. That is why links_current recomputes this set when
        // records go.
        if (!n.routes.empty() || !n.sets.empty() || s.links.records.contains(n.id)) out.insert(n.id);
    }
    return out;
}

void Membership::links_current() {
    expect_owner();
    if (!links_) return;
    const Instant now = clock_->now();
    std::size_t gone = 0;
    for (auto it = state_.links.records.begin(); it != state_.links.records.end();) {
        const bool member = control::definition_node_by_id(state_.chain.state(), it->first) != nullptr;
        // A clock that stepped back gives age zero rather than a negative one, so the record
        // stays. Ages are cut to whole seconds: 179.9 s counts as 179 and is kept, 180 s is
        // dropped.
        const auto age = now > it->second.arrived ? now - it->second.arrived : Instant::duration(0);
        if (!member || std::chrono::duration_cast<std::chrono::seconds>(age) >= kLinkRecordAge) {
            it = state_.links.records.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    if (gone == 0) return;
    log::debug(T, "links records aged out", {log::field("gone", gone)});
    // The routers may well be the same after a record goes, since routes or sets also qualify a
    // member, so they are published only on a difference. The records did change, as at least one
    // was erased, and are set without comparing.
    links_->routers.set_if_changed(links_collect(state_));
    links_->records.set(state_.links.records);
}

// ---- Announcements and broadcasting ----

std::vector<control::HeadRef> Membership::asking_locator(const MembershipState& s) const {
    if (!s.branch) return s.chain.locator();
    // While part of a longer branch is held, the locator names that branch, so that members on
    // it answer with the blocks after what is held rather than with the same batch again.
    const PartialBranch& b = *s.branch;
    std::vector<control::HeadRef> out;
    for (std::uint64_t h : control::locator_heights(b.tip())) {
        // Heights below the fork are shared with our chain and read from it, the others from the
        // branch, whose index 0 is height b.at. With a branch held from 8 to 12, height 10 is
        // b.blocks[2] and height 7 is our own block.
        if (h >= b.at) out.push_back({h, b.blocks[h - b.at].id()});
        else if (h < s.chain.blocks().size()) out.push_back({h, s.chain.blocks()[h].id()});
    }
    if (out.size() > control::gossip_locator_max) out.resize(control::gossip_locator_max);
    return out;
}

void Membership::announce() {
    expect_owner();
    const Instant now = clock_->now();
    // A clock that went back would give a negative span, which as an unsigned number would be
    // huge; it counts as zero instead.
    const std::uint64_t uptime =
        now > started_
            ? std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count())
            : 0;
    // Two locators on purpose: our own table entry tells the chain we really follow, while the
    // message sent out may name a held partial branch to draw the blocks after it. The table entry
    // is written even with no topic to send on.
    auto locator = state_.chain.locator();
    auto asking = asking_locator(state_);
    const std::uint64_t time = clock_->wall_ms();
    state_.announcements[me_] =
        AnnouncementEntry{control::Announce{std::move(locator), software_, uptime}, time, now};
    auto sender = gossip_sender();
    if (!sender) return;
    auto msg = sign_message(control::Announce{std::move(asking), software_, uptime}, time);
    if (msg) broadcast(*sender, std::move(*msg));
}

void Membership::broadcast_blocks(std::uint64_t from) {
    expect_owner();
    auto sender = gossip_sender();
    if (!sender) return;
    const control::HeadRef head = state_.chain.head();
    std::vector<control::SignedBlock> batch;
    // blocks_after wants the height before the first block: 5 passes 4, while 0 passes nullopt
    // because 0 - 1 would wrap round. A `from` above the head leaves the batch empty.
    if (from <= head.height)
        batch = state_.chain.blocks_after(from == 0 ? std::nullopt : std::optional<std::uint64_t>(from - 1),
                                          kBlockBatchBudget);
    log::debug(T, "broadcasting blocks", {log::field("from", from)});
    // Our head goes along even when the budget cut the batch short, and handle_blocks on the other
    // side compares it with its own height to see that more is to be asked for.
    auto msg = sign_message(control::Blocks{head, std::move(batch)}, clock_->wall_ms());
    if (msg) broadcast(*sender, std::move(*msg));
}

// The time is the caller's, so announce can put the same one in its table and in the envelope. A
// signing failure is logged here and gives nullopt, on which callers send nothing.
std::optional<Bytes> Membership::sign_message(control::GossipPayload payload, std::uint64_t time) const {
    control::GossipMessage m{network_, me_, time, std::move(payload)};
    auto signed_message = control::sign_gossip_message(m, key_);
    if (!signed_message) {
        log::warn(T, "cannot sign an envelope", {log::field("err", signed_message.error().to_string())});
        return std::nullopt;
    }
    return std::move(*signed_message);
}

void Membership::broadcast(GossipTopic& sender, Bytes message) {
    if (auto s = sender.broadcast(std::move(message)); !s)
        log::debug(T, "cannot broadcast", {log::field("err", s.error().joined())});
}

// ---- Messages and deadlines ----

void Membership::handle_announce(const p2p::NodeId& sender, std::uint64_t time, const control::Announce& a) {
    expect_owner();
    bool woke = false;
    {
        // Senders that our chain does not list leave no trace: no table entry, and no ask or
        // reply.
        if (!control::definition_node_by_id(state_.chain.state(), sender)) return;
        const Instant now = clock_->now();
        auto held = state_.announcements.find(sender);
        const bool newer = held == state_.announcements.end() || held->second.time < time;
        log::debug(T, "announcement",
                   {log::field("node", short_id(sender)),
                    log::field("height", a.locator.empty()
                                             ? std::string("None")
                                             : fmt::format("Some({})", a.locator.front().height)),
                    log::field("newer", newer)});
        // The time decides only whether the entry is replaced: a member whose clock went back
        // still sends true heads, and they are compared with ours like every other.
        if (newer) state_.announcements[sender] = AnnouncementEntry{a, time, now};
        const control::HeadRef ours = state_.chain.head();
        // The first height at which the sender's chain leaves ours: a shared block at 9 gives 10,
        // and no shared block at all gives 0.
        auto fork_at = [&] {
            auto found = state_.chain.find_block_by_hash(a.locator);
            return found ? *found + 1 : 0;
        };
        if (!a.locator.empty() && a.locator.front().height == ours.height) {
            if (a.locator.front().hash != ours.hash) {
                const std::uint64_t at = fork_at();
                if (state_.fork_reported != at) {
                    state_.fork_reported = at;
                    log::warn(T,
                              "a member holds another branch of the chain: the owner signed on two devices; "
                              "keeping ours until the owner signs on top of one",
                              {log::field("node", short_id(sender)), log::field("at", at)});
                }
            }
        } else if (!a.locator.empty() && a.locator.front().height > ours.height) {
            // An ask already waiting keeps its time, so a run of announcements cannot push it
            // back. Only ask_now may bring it forward.
            if (!state_.ask) {
                state_.ask = saturating_add(now, random_duration_up_to(kReplyDelay));
                woke = true;
            }
        } else {
            const std::uint64_t at = fork_at();
            // One reply serves all who are behind, so it starts at the lowest height needed:
            // members whose last shared blocks are 9 and then 7 bring it from 10 down to 8. An
            // empty locator counts as behind too and asks for everything from 0.
            if (!state_.reply_from || *state_.reply_from > at) state_.reply_from = at;
            if (!state_.reply) {
                state_.reply = saturating_add(now, random_duration_up_to(kReplyDelay));
                woke = true;
            }
        }
    }
    if (woke) wake();
}

namespace {

// Whether `blocks` run on from `prev` at `height`, each linked to the one before.
bool runs_on(const std::vector<control::SignedBlock>& blocks, std::size_t from, std::uint64_t height,
             const std::optional<control::BlockId>& prev) {
    std::optional<control::BlockId> last = prev;
    for (std::size_t i = from; i < blocks.size(); ++i, ++height) {
        const control::Block& b = blocks[i].block;
        // With no `prev`, as for a branch that starts at height 0, the first block's link is not
        // compared, only its height. An empty range counts as running on.
        if (b.height != height || (last && b.prev != *last)) return false;
        last = blocks[i].id();
    }
    return true;
}

std::size_t record_bytes(const std::vector<control::SignedBlock>& blocks, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < blocks.size(); ++i) n += blocks[i].record.size();
    return n;
}

}  // namespace

// Returns true only when the held branch grew or gave way to one reaching higher. handle_blocks
// asks again on true alone, so a false for a repeated batch is what ends the exchange.
bool Membership::keep_branch(MembershipState& s, std::uint64_t at,
                             const std::vector<control::SignedBlock>& blocks) {
    auto first =
        std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.block.height == at; });
    if (first == blocks.end()) return false;
    const auto x = static_cast<std::size_t>(first - blocks.begin());
    std::optional<control::BlockId> below;
    if (at > 0) {
        // `at` may equal the chain's length, in which case the block below is our head; beyond
        // that there is no block of ours to link to.
        if (at > s.chain.blocks().size()) return false;
        below = s.chain.blocks()[at - 1].id();
    }
    if (!runs_on(blocks, x, at, below)) return false;
    std::vector<control::SignedBlock> candidate(blocks.begin() + std::ptrdiff_t(x), blocks.end());
    if (s.branch && s.branch->at == at) {
        PartialBranch& b = *s.branch;
        // Held blocks 8 to 10 and a candidate 8 to 12 overlap in three, so only 11 and 12 are
        // added and counted. If the shared part differs, the candidate is weighed below as a rival
        // branch.
        const std::size_t overlap = std::min(b.blocks.size(), candidate.size());
        if (std::equal(candidate.begin(), candidate.begin() + std::ptrdiff_t(overlap), b.blocks.begin())) {
            if (candidate.size() <= b.blocks.size()) return false;
            const std::size_t more = record_bytes(candidate, overlap);
            if (b.bytes + more > kBranchBytesLimit) {
                s.branch.reset();
                return false;
            }
            b.blocks.insert(b.blocks.end(), candidate.begin() + std::ptrdiff_t(overlap), candidate.end());
            b.bytes += more;
            return true;
        }
    }
    // A rival replaces the held branch only by reaching higher: three blocks from 8 end at 10,
    // which does not displace a branch whose tip is 10.
    if (s.branch && at + candidate.size() - 1 <= s.branch->tip()) return false;
    const std::size_t bytes = record_bytes(candidate);
    if (bytes > kBranchBytesLimit) return false;
    s.branch = PartialBranch{at, std::move(candidate), bytes};
    return true;
}

void Membership::handle_blocks(const p2p::NodeId& sender, const control::Blocks& b) {
    expect_owner();
    using namespace control::merge;
    const std::vector<control::SignedBlock>* to_merge = &b.blocks;
    std::vector<control::SignedBlock> branch_blocks;
    bool from_branch = false, grew_only = false;
    {
        if (b.head == state_.chain.head()) {
            state_.reply.reset();
            state_.reply_from.reset();
        }
        // A batch that carries on from the kept part of a longer branch joins it; once the
        // branch reaches above our head, the whole of it is merged.
        if (state_.branch && !b.blocks.empty()) {
            PartialBranch& br = *state_.branch;
            // runs_on compares heights and links only, and blocks that join the branch may wait
            // there before any merge judges them, so their network is tested here.
            const bool ours = std::all_of(b.blocks.begin(), b.blocks.end(),
                                          [&](const auto& blk) { return blk.block.network == network_; });
            if (ours && runs_on(b.blocks, 0, br.tip() + 1, br.blocks.back().id())) {
                const std::size_t more = record_bytes(b.blocks);
                // Past the limit the whole branch is given up, and the batch goes to apply_blocks
                // by itself.
                if (br.bytes + more > kBranchBytesLimit) {
                    state_.branch.reset();
                } else {
                    br.blocks.insert(br.blocks.end(), b.blocks.begin(), b.blocks.end());
                    br.bytes += more;
                    from_branch = true;
                    // With our head at 12 and a branch held from 8 to 9, a batch of 10 and 11 only
                    // makes it grow, while one of 10 to 13 has all of 8 to 13 merged.
                    if (br.tip() > state_.chain.height()) {
                        // A copy, because apply_blocks and keep_branch may reset or change
                        // state_.branch while `to_merge` is still in use.
                        branch_blocks = br.blocks;
                        to_merge = &branch_blocks;
                    } else {
                        grew_only = true;
                    }
                }
            }
        }
    }
    if (grew_only) {
        ask_now(sender);  // it grew and is still not longer: ask for what follows
        return;
    }
    auto r = apply_blocks(*to_merge, Via{sender});
    if (!r) {
        std::optional<std::string> format;
        if (!b.blocks.empty()) format = fmt::format("{}", b.blocks.front().block.format);
        log::warn(T, "refused blocks",
                  {log::field("peer", short_id(sender)), log::field("err", r.error().joined()),
                   log::field("format", format ? fmt::format("Some({})", *format) : std::string("None"))});
        // Left in place, the refused blocks would be merged again with the next batch that joins
        // them.
        if (from_branch) with_state([](MembershipState& s) { s.branch.reset(); });
        return;
    }
    if (std::holds_alternative<Unlinked>(*r)) {
        ask_now(sender);
        return;
    }
    const std::uint64_t height = with_state([](const MembershipState& s) { return s.chain.height(); });
    if (auto* n = std::get_if<NotLonger>(&*r)) {
        // The same batch would come back for the same announcement: ask again only when the
        // branch held of it grew, since the next answer then starts after it.
        const bool grew = with_state([&](MembershipState& s) { return keep_branch(s, n->at, *to_merge); });
        if (grew && height < b.head.height) ask_now(sender);
        return;
    }
    // Reached after an adoption and after AllHeld. If the sender's head is 40 and the batch
    // brought us to 25, this fetches the next part.
    if (height < b.head.height) ask_now(sender);
}

void Membership::schedule_record(Millis delay, bool news) {
    expect_owner();
    bool woke = false;
    {
        const Instant now = clock_->now();
        RecordDue& r = state_.record;
        if (news) r.news = true;
        const Instant earliest = r.last ? saturating_add(*r.last, kRecordSpacing) : now;
        // The spacing outweighs the delay: if `last` plus the spacing falls at 110 s, a call at
        // 104 s with a 3 s delay waits until 110, not 107. A record already due sooner keeps its
        // time, but `news` sticks either way.
        const Instant wanted = std::max(saturating_add(now, delay), earliest);
        if (!r.due || *r.due > wanted) {
            r.due = wanted;
            woke = true;
        }
    }
    if (woke) wake();
}

void Membership::ask_now(const p2p::NodeId& sender) {
    expect_owner();
    bool woke = false;
    {
        const Instant now = clock_->now();
        // Entries whose spacing has passed no longer hold anything back; removing them first keeps
        // room in the table and lets those senders cause an immediate ask again.
        std::erase_if(state_.asked_for,
                      [&](const auto& e) { return saturating_add(e.second, kAskSpacing) <= now; });
        Instant due = now;
        auto held = state_.asked_for.find(sender);
        if (held != state_.asked_for.end()) {
            due = std::max(now, saturating_add(held->second, kAskSpacing));
            // Storing the future time books that slot, so another call before it counts its
            // spacing from there and not from the earlier ask.
            held->second = due;
        } else if (state_.asked_for.size() >= kAskSendersKept) {
            // With the table full, a sender not in it waits a full spacing and is not recorded, so
            // neither the table nor the rate of immediate asks grows with the number of senders.
            due = saturating_add(now, kAskSpacing);
        } else {
            state_.asked_for.emplace(sender, due);
        }
        // All senders share one ask deadline, which moves only forward in time to the earliest
        // wish; the loop is woken just when it did.
        if (!state_.ask || *state_.ask > due) {
            state_.ask = due;
            woke = true;
        }
    }
    if (woke) wake();
}

}  // namespace qv::daemon
