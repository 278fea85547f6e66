#pragma once
// Computed routes: from the members' announcements, the sets this node holds and the paths of
// the links view, which router (or this node's own uplink) each destination leaves by. Pure
// functions: no I/O, no clock, no errors.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "control/links.hpp"
#include "control/definition.hpp"
#include "control/node.hpp"
#include "control/prefix_set.hpp"
#include "control/types.hpp"

namespace qv::control {

// The versions of named sets that this node holds, by name: canonical prefix list and hash.
using HeldSet = PrefixSet;
using HeldSets = std::map<std::string, HeldSet>;

// A way out: through a router (reached over `hops` wires, first by `next_hop`) or this node's
// own uplink. Uplink ways keep the other fields zero so that equality is plain.
struct Way {
    enum class Kind : std::uint8_t { router, uplink };
    Kind kind = Kind::uplink;
    NodeId id{};
    NodeId next_hop{};
    std::uint32_t hops = 0;

    static Way uplink() { return Way{}; }
    static Way router(const NodeId& id, const NodeId& next_hop, std::uint32_t hops) {
        return Way{Kind::router, id, next_hop, hops};
    }
    bool is_uplink() const { return kind == Kind::uplink; }
    friend bool operator==(const Way&, const Way&) = default;
};

// A candidate: a router by id, or the uplink. Routers sort before the uplink, then by id.
struct Via {
    enum class Kind : std::uint8_t { router, uplink };
    Kind kind = Kind::uplink;
    NodeId id{};

    static Via uplink() { return Via{}; }
    static Via router(const NodeId& id) { return Via{Kind::router, id}; }
    bool is_uplink() const { return kind == Kind::uplink; }
    friend bool operator==(const Via&, const Via&) = default;
    friend std::strong_ordering operator<=>(const Via&, const Via&) = default;
};

enum class PassReason : std::uint8_t {
    NoPath,         // no path of wires reaches the router
    SetBeyondWire,  // it lets the prefix out by a set and lies more than one wire away
};

using Candidate = std::pair<std::uint8_t, Via>;  // (specificity, via)
using Passed = std::pair<NodeId, PassReason>;

// An immutable list, read as a vector is. A table's rows and routes repeat the same ways by
// the thousand: they share one list, and a copy of the table copies none of them. A list owns
// its items or a share of a block that holds many lists end to end (see `ListStore`).
template <class T>
class SharedList {
public:
    SharedList() = default;
    SharedList(std::vector<T> items)  // NOLINT(google-explicit-constructor): a list is a list
        : size_(items.size()) {
        if (items.empty()) return;
        auto block = std::make_shared<const std::vector<T>>(std::move(items));
        items_ = std::shared_ptr<const T>(block, block->data());
    }
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
    // `size` items from `first`, which keeps alive what holds them.
    SharedList(std::shared_ptr<const T> first, std::size_t size) : items_(std::move(first)), size_(size) {}

    const T* begin() const { return items_.get(); }
    const T* end() const { return items_.get() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return items_.get()[i]; }
    const T& front() const { return *items_; }
    const T& back() const { return items_.get()[size_ - 1]; }

    friend bool operator==(const SharedList& a, const SharedList& b) {
        return (a.items_ == b.items_ && a.size_ == b.size_) ||
               std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::shared_ptr<const T> items_;
    std::size_t size_ = 0;
};

// Makes lists of T end to end in shared blocks: a computation makes tens of thousands of short
// lists, and one allocation per list would cost more than the lists. A list is written in
// place: begun with room for as many items as it may hold, its items constructed from the
// pointer given, and ended with the count written. The blocks grow with use, so that a small
// table keeps little.
template <class T>
class ListStore {
    static_assert(std::is_trivially_destructible_v<T>, "blocks are freed without destroying their items");

public:
    // Room for `most` items, to be constructed from the pointer returned.
    T* begin_list(std::size_t most) {
        if (static_cast<std::size_t>(end_ - free_) < most) {
            next_ = std::min<std::size_t>(next_ * 2, 4096);
            const std::size_t n = std::max(most, next_);
            block_ = std::shared_ptr<T>(static_cast<T*>(::operator new(n * sizeof(T))),
                                        [](T* p) { ::operator delete(p); });
            free_ = block_.get();
            end_ = free_ + n;
        }
        return free_;
    }
    // The list of the `n` items constructed since begin_list.
    SharedList<T> end_list(std::size_t n) {
        if (n == 0) return {};
        const T* at = free_;
        free_ += n;
        // The next list goes where this one ends: its lines are fetched while the caller works
        // on, so that writing it does not wait for each of them in turn.
        const char* next = reinterpret_cast<const char*>(free_);
        const char* stop = std::min(next + ahead, reinterpret_cast<const char*>(end_));
        for (; next < stop; next += 64) __builtin_prefetch(next, 1);
        return SharedList<T>(std::shared_ptr<const T>(block_, at), n);
    }
    template <class It>
    SharedList<T> make(It first, It last) {
        const auto n = static_cast<std::size_t>(last - first);
        std::uninitialized_copy(first, last, begin_list(n));
        return end_list(n);
    }

private:
    static constexpr std::ptrdiff_t ahead = 1024;  // bytes
    std::shared_ptr<T> block_;
    T* free_ = nullptr;
    T* end_ = nullptr;
    std::size_t next_ = 8;
};

struct Row {
    Destination to;
    std::vector<IpPrefix> prefixes;
    SharedList<Way> ways;
    SharedList<Passed> passed;
    friend bool operator==(const Row&, const Row&) = default;
};

struct Route {
    std::vector<IpPrefix> prefixes;
    SharedList<Candidate> candidates;
    SharedList<Way> ways;
    SharedList<Passed> passed;
    friend bool operator==(const Route&, const Route&) = default;
};

struct SetState {
    enum class Kind : std::uint8_t { ChainsVersion, Other, NotHeld };
    Kind kind = Kind::NotHeld;
    SetHash held{};  // only for Other
    friend bool operator==(const SetState&, const SetState&) = default;
};

struct Computed {
    std::vector<Row> decide;
    std::vector<Row> carry;
    std::vector<Route> routes;
    std::vector<Route> carry_routes;
    std::map<std::string, SetState> sets;
    Paths paths;
    friend bool operator==(const Computed&, const Computed&) = default;
};

// What one prefix evaluates to: who lets it out in order of preference, the usable ways and
// the routers passed over.
struct Evaluation {
    std::vector<Candidate> candidates;
    std::vector<Way> ways;
    std::vector<Passed> passed;
    friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

// An evaluation map: distinct prefixes, ascending, each with the index of its evaluation.
// Prefixes that evaluate alike share one Evaluation, which keeps large sets cheap.
struct EvaluationMap {
    std::vector<IpPrefix> prefixes;
    std::vector<std::uint32_t> result;  // parallel to prefixes
    std::vector<Evaluation> results;
};

std::vector<Route> compute_routes(const EvaluationMap& map);

// The whole table as seen from node `me`. `nodes` and `chain_sets` are the definition's
// `nodes` and `sets`.
Computed compute_table(std::span<const Node> nodes, const std::map<std::string, SetHash>& chain_sets,
                       const HeldSets& held, const LinkRecords& records, const NodeId& me,
                       const std::set<NodeId>& own_wires);
Computed compute_table(const Definition& definition, const HeldSets& held, const LinkRecords& records,
                       const NodeId& me, const std::set<NodeId>& own_wires);

struct PrefixVerdict {
    enum class Kind : std::uint8_t { lets_out, leaves_out, neither };
    NodeId node{};
    Kind verdict = Kind::neither;
    std::optional<std::string> by_set;  // the set of the deciding entry; none when direct
    std::optional<IpPrefix> entry;      // the deciding entry's own prefix
    friend bool operator==(const PrefixVerdict&, const PrefixVerdict&) = default;
};

// For every node with a non-empty announcement, in node order, what it does with `p`.
std::vector<PrefixVerdict> prefix_verdicts(std::span<const Node> nodes, const HeldSets& held,
                                           const IpPrefix& p);

// The row and prefix with the longest prefix containing `addr` (the later one on equal
// length), or none.
std::optional<std::pair<const Row*, IpPrefix>> row_lookup(std::span<const Row> rows,
                                                          const IpAddr& addr);

}  // namespace qv::control
