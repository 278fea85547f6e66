/*
 * Builds lists that own their data from plain vectors, compares prefix lists, and makes list items
 * as they are read. Each constructor puts its storage in one shared block, so copies of a list
 * share it and its raw pointers hold while any copy lives. Ways, passed routers and candidates are
 * kept as words that carry an index into a second array: item() follows that index, and next()
 * skips words that belong to the other kind of list.
 */
#include "control/route_lists.hpp"

#include <algorithm>
#include <memory>

#include "control/route_word.hpp"

namespace qv::control {

using namespace route_impl;

PrefixList::PrefixList(std::vector<IpPrefix> items) : size_(items.size()) {
    if (items.empty()) return;
    struct Own {
        std::vector<IpPrefix> items;
        Run run;
    };
    auto own = std::make_shared<Own>(Own{std::move(items), {}});
    own->run = Run(own->items);
    // Points at the run inside own but shares ownership of the whole block, so the prefixes live
    // as long as the run.
    runs_ = SharedList<Run>(std::shared_ptr<const Run>(own, &own->run), 1);
}

bool operator==(const PrefixList& a, const PrefixList& b) {
    if (a.size_ != b.size_) return false;
    const PrefixList::Run* ra = a.runs_.begin();
    const PrefixList::Run* rb = b.runs_.begin();
    std::size_t at_a = 0, at_b = 0;  // read so far of *ra and *rb
    for (std::size_t left = a.size_; left > 0;) {
        // The longest stretch within one run on both sides: runs of 3 and 2 against one of 5
        // compare 3 items, then 2.
        const std::size_t n = std::min({ra->size() - at_a, rb->size() - at_b, left});
        const IpPrefix* x = ra->data() + at_a;
        const IpPrefix* y = rb->data() + at_b;
        if (x != y && !std::equal(x, x + n, y)) return false;
        left -= n;
        if ((at_a += n) == ra->size()) ++ra, at_a = 0;
        if ((at_b += n) == rb->size()) ++rb, at_b = 0;
    }
    return true;
}

CandidateList::CandidateList(const std::vector<Candidate>& items) : size_(items.size()), top_(top) {
    if (items.empty()) return;
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Via> vias;
    };
    auto own = std::make_shared<Own>();
    for (std::size_t k = 0; k < items.size(); ++k) {
        own->words.push_back(candidate_word(items[k].first, static_cast<std::uint32_t>(k), false));
        own->vias.push_back(items[k].second);
    }
    // Taken only once both vectors are full, since push_back may move their buffers.
    words_ = own->words.data();
    vias_ = own->vias.data();
    keep_ = std::move(own);
}

PassedList::PassedList(const std::vector<Passed>& items) {
    if (items.empty()) return;
    n_ = size_ = items.size();
    // A router of its own per item, passed over for its reason.
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Way> ways;
    };
    auto own = std::make_shared<Own>();
    for (std::size_t k = 0; k < items.size(); ++k) {
        // The reason is stored as a hop count and a flag; item() gets it back from the count
        // alone.
        const auto [hops, by_set] = passed_as(items[k].second);
        own->words.push_back(candidate_word(top, static_cast<std::uint32_t>(k), by_set));
        own->ways.push_back(Way::router(items[k].first, NodeId{}, hops));
    }
    words_ = own->words.data();
    ways_ = own->ways.data();
    keep_ = std::move(own);
}

WayList::WayList(const std::vector<Way>& items) : all_(true) {
    if (items.empty()) return;
    n_ = size_ = items.size();
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Way> ways;
    };
    auto own = std::make_shared<Own>(Own{std::vector<std::uint64_t>(items.size()), items});
    for (std::size_t k = 0; k < items.size(); ++k)
        own->words[k] = candidate_word(top, static_cast<std::uint32_t>(k), false);
    words_ = own->words.data();
    ways_ = own->ways.data();
    keep_ = std::move(own);
}

Way WayList::item(std::size_t at) const { return ways_[place_of(words_[at])]; }
// A list built from a vector has all_ set and yields each position without asking is_way.
std::size_t WayList::next(std::size_t at) const {
    while (!all_ && at < n_ && !is_way(words_[at], ways_[place_of(words_[at])])) ++at;
    return at;
}

Passed PassedList::item(std::size_t at) const {
    const Way& way = ways_[place_of(words_[at])];
    return {way.id, pass_reason(way.hops)};
}
std::size_t PassedList::next(std::size_t at) const {
    while (at < n_ && is_way(words_[at], ways_[place_of(words_[at])])) ++at;
    return at;
}

Candidate CandidateList::item(std::size_t i) const {
    const std::uint64_t w = words_[i];
    const std::uint8_t specificity = specificity_of(w);
    // A stored top stands for the list's own top_: with top_ at 24 it reads as 24, while other
    // values come back as stored.
    return {specificity == top ? top_ : specificity, vias_[place_of(w)]};
}

}  // namespace qv::control
