#pragma once
// A first-in first-out queue in one circular array, for the per-packet queues: a push and a pop
// touch one slot and allocate nothing once the array has grown to the queue's working depth
// (std::deque allocates and frees a block every few hundred entries as a queue slides along).
//
// The array starts empty, doubles when full and never shrinks, so its memory follows the
// deepest the queue has been; the owner bounds that depth. Moved-out slots are reset at once,
// so that what they held (a buffer's reference) is released at the pop, not at a later push.

#include <cstddef>
#include <utility>
#include <vector>

namespace qv {

template <class T>
class RingQueue {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return slots_.size(); }

    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }
    // The i-th from the front, i < size().
    T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
        ++size_;
    }
    void pop_front() {
        slots_[head_] = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
    }
    // The front, moved out, and popped.
    T take_front() {
        T v = std::move(slots_[head_]);
        pop_front();
        return v;
    }
    void clear() {
        while (size_ > 0) pop_front();
        head_ = 0;
    }

private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two in size, or empty
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace qv
