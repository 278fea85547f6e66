#pragma once
// One packet's bytes in one heap block, shared by reference count.
//
// A buffer is allocated once at its largest size (for a packet read from the overlay
// interface: its context byte and the MTU) and then cut down to what was read; every copy of
// the handle names the same bytes, so a datagram is queued, sent and quoted in an ICMP error
// without a copy. The block holds its counts in front of the bytes: one allocation per
// buffer, 8 bytes per handle.
//
// Ownership: the bytes may be written only while one handle holds them (unique()); shared
// buffers are read-only by convention. Handles may be copied and dropped on any thread.
//
// Reuse: a packet-sized block freed by a thread goes to that thread's free list, and its next
// allocation of that size takes it back (buffer.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/bytes.hpp"

namespace qv::proto {

class PacketBuffer {
public:
    PacketBuffer() = default;
    // `capacity` bytes, not initialised; size() starts at capacity.
    static PacketBuffer allocate(std::size_t capacity);
    static PacketBuffer copy_of(ByteView bytes);
    // `size` bytes written by `fill(std::span<std::uint8_t>)` before anyone else sees them.
    template <class Fill>
    static PacketBuffer make(std::size_t size, Fill&& fill) {
        PacketBuffer b = allocate(size);
        fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(b.block_ + 1), size));
        return b;
    }

    PacketBuffer(const PacketBuffer& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    PacketBuffer(PacketBuffer&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    PacketBuffer& operator=(PacketBuffer o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~PacketBuffer() { release(); }

    explicit operator bool() const { return block_ != nullptr; }
    std::size_t size() const { return block_ ? block_->size : 0; }
    std::size_t capacity() const { return block_ ? block_->capacity : 0; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return block_ ? bytes() : nullptr; }
    std::uint8_t* data() { return block_ ? bytes() : nullptr; }
    ByteView view() const { return {data(), size()}; }
    std::span<std::uint8_t> span() { return {data(), size()}; }
    // The whole allocation, for reading into.
    std::span<std::uint8_t> room() { return {data(), capacity()}; }
    std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }
    std::uint8_t& operator[](std::size_t i) { return bytes()[i]; }

    // Sets the size; `n` is clamped to the capacity.
    void resize(std::size_t n) {
        if (block_) block_->size = static_cast<std::uint32_t>(n < block_->capacity ? n : block_->capacity);
    }
    bool unique() const { return block_ && block_->refs.load(std::memory_order_acquire) == 1; }
    std::uint32_t use_count() const { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }

    // Same bytes (same block), not equal bytes.
    bool same_as(const PacketBuffer& o) const { return block_ == o.block_; }

private:
    struct Block {
        std::atomic<std::uint32_t> refs;
        std::uint32_t size;
        std::uint32_t capacity;
        std::uint32_t pooled;  // 1: a free list's size of block, whatever `capacity` says
    };
    static_assert(sizeof(Block) == 16);

    std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(block_ + 1); }
    void release() noexcept;

    Block* block_ = nullptr;
};

}  // namespace qv::proto
