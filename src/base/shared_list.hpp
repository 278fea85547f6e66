#pragma once
// Immutable lists shared by every copy.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

// An immutable list, read as a vector is, whose copies share its items: a held set's prefixes
// are named by every table computed from it. A list owns its items, or is a share of a block
// that holds more than the list.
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

    const T* data() const { return items_.get(); }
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

}  // namespace qv
