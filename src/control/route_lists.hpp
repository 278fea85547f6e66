#pragma once
// What rows and routes list: prefixes, ways out, routers passed over and candidates, each as a
// list read item by item as a vector is. The computation's lists name what it keeps instead of
// copying it; a list made from a vector holds its own.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/ip.hpp"
#include "base/shared_list.hpp"
#include "control/types.hpp"

namespace qv::control {

namespace route_impl {
struct MakeList;  // how the computation makes its lists
}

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

// A list of prefixes that lie in lists kept elsewhere, named as runs of them. Nearly all of a
// table's prefixes are its held sets' own, in long stretches: rows and routes name them where
// they lie instead of copying millions of them. Read item by item as a vector is; it keeps
// alive what it names, and its copies share it.
class PrefixList {
public:
    using Run = std::span<const IpPrefix>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IpPrefix;
        using difference_type = std::ptrdiff_t;
        using pointer = const IpPrefix*;
        using reference = const IpPrefix&;

        iterator() = default;
        const IpPrefix& operator*() const { return *at_; }
        const IpPrefix* operator->() const { return at_; }
        iterator& operator++() {
            if (++at_ == stop_) {
                ++run_;
                at_ = run_ != last_ ? run_->data() : nullptr;
                stop_ = run_ != last_ ? run_->data() + run_->size() : nullptr;
            }
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++*this;
            return was;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.run_ == b.run_ && a.at_ == b.at_;
        }

    private:
        friend class PrefixList;
        iterator(const Run* run, const Run* last)
            : run_(run),
              last_(last),
              at_(run != last ? run->data() : nullptr),
              stop_(run != last ? run->data() + run->size() : nullptr) {}
        const Run* run_ = nullptr;
        const Run* last_ = nullptr;
        const IpPrefix* at_ = nullptr;
        const IpPrefix* stop_ = nullptr;
    };

    PrefixList() = default;
    PrefixList(std::vector<IpPrefix> items);  // NOLINT(google-explicit-constructor): a list of its own
    PrefixList(std::initializer_list<IpPrefix> items) : PrefixList(std::vector<IpPrefix>(items)) {}
    // The prefixes of `runs`, none of them empty, whose owner keeps alive what they lie in.
    PrefixList(SharedList<Run> runs, std::size_t size) : runs_(std::move(runs)), size_(size) {}

    iterator begin() const { return iterator(runs_.begin(), runs_.end()); }
    iterator end() const { return iterator(runs_.end(), runs_.end()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const IpPrefix& front() const { return runs_.front().front(); }
    std::vector<IpPrefix> to_vector() const { return {begin(), end()}; }

    // The runs that hold the prefixes, in order; none is empty.
    std::span<const Run> runs() const { return {runs_.begin(), runs_.end()}; }

    // By their items, however the runs split them. Two tables computed from the same held sets
    // name the same stretches of them: a stretch both lists name at the same place is equal
    // without reading it.
    friend bool operator==(const PrefixList& a, const PrefixList& b);

private:
    SharedList<Run> runs_;
    std::size_t size_ = 0;
};

// An iterator over a list whose items are made as they are read: `List::item(at)` makes the
// item at position `at`, and `List::next(at)` gives the first position from `at` on that holds
// one (or the list's end).
template <class List, class T>
class MadeItems {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    MadeItems() = default;
    MadeItems(const List* list, std::size_t at) : list_(list), at_(at) {}
    T operator*() const { return list_->item(at_); }
    MadeItems& operator++() {
        at_ = list_->next(at_ + 1);
        return *this;
    }
    MadeItems operator++(int) {
        MadeItems was = *this;
        ++*this;
        return was;
    }
    friend bool operator==(const MadeItems& a, const MadeItems& b) { return a.at_ == b.at_; }

private:
    const List* list_ = nullptr;
    std::size_t at_ = 0;
};

// A list of a row or route, read from what the computation kept of its evaluation, `Self`
// picking what it reads (ways, or routers passed over) and what it makes of it: read item by
// item as a vector is; it keeps alive what it reads, and its copies share it.
template <class Self, class T>
class WordsList {
public:
    using iterator = MadeItems<Self, T>;

    iterator begin() const { return iterator(&self(), self().next(0)); }
    iterator end() const { return iterator(&self(), n_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    friend bool operator==(const Self& a, const Self& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

protected:
    WordsList() = default;
    // The `size` items among the `n` words from `words`, for `ways`; `keep` keeps both alive.
    WordsList(std::shared_ptr<const void> keep, const std::uint64_t* words, std::size_t n, std::size_t size,
              const Way* ways)
        : keep_(std::move(keep)), words_(words), ways_(ways), n_(n), size_(size) {}
    const Self& self() const { return static_cast<const Self&>(*this); }

    std::shared_ptr<const void> keep_;
    const std::uint64_t* words_ = nullptr;
    const Way* ways_ = nullptr;
    std::size_t n_ = 0, size_ = 0;
};

// The ways out.
class WayList : public WordsList<WayList, Way> {
public:
    WayList() = default;
    WayList(const std::vector<Way>& items);  // NOLINT(google-explicit-constructor): a list of its own
    WayList(std::initializer_list<Way> items) : WayList(std::vector<Way>(items)) {}

private:
    friend route_impl::MakeList;
    friend iterator;
    friend WordsList;
    WayList(std::shared_ptr<const void> keep, const std::uint64_t* words, std::size_t n, std::size_t size,
            const Way* ways)
        : WordsList(std::move(keep), words, n, size, ways) {}
    Way item(std::size_t at) const;
    std::size_t next(std::size_t at) const;
    bool all_ = false;  // a list of its own: every item is a way
};

// The routers passed over: with no path, or letting the prefix out by a set from more than one
// wire away.
class PassedList : public WordsList<PassedList, Passed> {
public:
    PassedList() = default;
    PassedList(const std::vector<Passed>& items);  // NOLINT(google-explicit-constructor): a list of its own
    PassedList(std::initializer_list<Passed> items) : PassedList(std::vector<Passed>(items)) {}

private:
    friend route_impl::MakeList;
    friend iterator;
    friend WordsList;
    PassedList(std::shared_ptr<const void> keep, const std::uint64_t* words, std::size_t n, std::size_t size,
               const Way* ways)
        : WordsList(std::move(keep), words, n, size, ways) {}
    Passed item(std::size_t at) const;
    std::size_t next(std::size_t at) const;
};

// A route's candidates, read from what the computation of the route kept of its evaluation:
// a table's routes name hundreds of candidates each, and copies of them would hold a million
// node ids. Read item by item as a vector is, each item made as it is read; it keeps
// alive what it reads, and its copies share it.
class CandidateList {
public:
    using iterator = MadeItems<CandidateList, Candidate>;

    CandidateList() = default;
    CandidateList(
        const std::vector<Candidate>& items);  // NOLINT(google-explicit-constructor): a list of its own
    CandidateList(std::initializer_list<Candidate> items) : CandidateList(std::vector<Candidate>(items)) {}

    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Candidate operator[](std::size_t i) const { return item(i); }
    Candidate front() const { return item(0); }

    friend bool operator==(const CandidateList& a, const CandidateList& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    friend route_impl::MakeList;
    friend iterator;
    // The `size` candidates that `words` name, for `vias`, the longest match at `top`; `keep`
    // keeps the words and the vias alive.
    CandidateList(std::shared_ptr<const void> keep, const std::uint64_t* words, std::size_t size,
                  const Via* vias, std::uint8_t top)
        : keep_(std::move(keep)), words_(words), vias_(vias), size_(size), top_(top) {}
    std::size_t next(std::size_t at) const { return at; }
    Candidate item(std::size_t i) const;
    std::shared_ptr<const void> keep_;
    const std::uint64_t* words_ = nullptr;
    const Via* vias_ = nullptr;
    std::size_t size_ = 0;
    std::uint8_t top_ = 0;
};

}  // namespace qv::control
