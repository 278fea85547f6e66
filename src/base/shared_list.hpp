#pragma once
// Immutable lists shared by every copy, and a store that makes many small ones end to end.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

// An immutable list, read as a vector is, whose copies share its items: a held set's prefixes
// are named by every table computed from it, and a table's rows and routes repeat the same ways
// by the thousand. A list owns its items or a share of a block that holds many lists end to end
// (see `ListStore`).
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

}  // namespace qv
