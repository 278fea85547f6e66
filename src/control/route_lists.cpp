#include <memory>

#include "control/routes.hpp"

namespace qv::control {

PrefixList::PrefixList(std::vector<IpPrefix> items) : size_(items.size()) {
    if (items.empty()) return;
    struct Own {
        std::vector<IpPrefix> items;
        Run run;
    };
    auto own = std::make_shared<Own>(Own{std::move(items), {}});
    own->run = Run(own->items);
    runs_ = SharedList<Run>(std::shared_ptr<const Run>(own, &own->run), 1);
}

CandidateList::CandidateList(const std::vector<Candidate>& items) : size_(items.size()), top_(255) {
    if (items.empty()) return;
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Via> vias;
    };
    auto own = std::make_shared<Own>();
    for (std::size_t k = 0; k < items.size(); ++k) {
        own->words.push_back(std::uint64_t(255 - items[k].first) << 33 | std::uint64_t{k} << 1);
        own->vias.push_back(items[k].second);
    }
    words_ = own->words.data();
    vias_ = own->vias.data();
    keep_ = std::move(own);
}

PassedList::PassedList(const std::vector<Passed>& items) {
    if (items.empty()) return;
    n_ = size_ = items.size();
    // A router of its own per item: without a path, or two wires away and letting out by a set.
    struct Own {
        std::vector<std::uint64_t> words;
        std::vector<Way> ways;
    };
    auto own = std::make_shared<Own>();
    for (std::size_t k = 0; k < items.size(); ++k) {
        const bool beyond = items[k].second == PassReason::SetBeyondWire;
        own->words.push_back(std::uint64_t{k} << 1 | (beyond ? 1 : 0));
        own->ways.push_back(Way::router(items[k].first, NodeId{}, beyond ? 2 : 0));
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
    for (std::size_t k = 0; k < items.size(); ++k) own->words[k] = std::uint64_t{k} << 1;
    words_ = own->words.data();
    ways_ = own->ways.data();
    keep_ = std::move(own);
}

}  // namespace qv::control
