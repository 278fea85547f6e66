#include "proto/buffer.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace qv::proto {

// Reuse: blocks of a packet's size (kPooledMin to kPooledMax bytes) all take one allocation
// size, marked in the block's `pooled` word, and a freed one goes to a free list of the thread
// that drops its last handle, up to kPooledPerThread blocks; the next such allocation on that
// thread takes it back without the allocator. A list belongs to its thread alone (the last
// handle's release orders the block's hand-over to it) and goes back to the allocator when
// the thread ends. Address sanitizer builds keep no list, so that a use after release shows.
namespace {

constexpr std::size_t kPooledMin = 1024;
constexpr std::size_t kPooledMax = 2048 - 16;
constexpr std::size_t kPooledPerThread = 256;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPool = false;
#else
constexpr bool kPool = true;
#endif

// Set once the thread's list is gone: a buffer released later (by another thread-local or a
// static object destroyed after it) goes straight back to the allocator.
thread_local bool t_list_gone = false;

// Freed blocks of kPooledMax bytes (after their header), most recent last.
struct FreeList {
    std::vector<void*> blocks;
    FreeList() { blocks.reserve(kPooledPerThread); }
    ~FreeList() {
        t_list_gone = true;
        for (void* b : blocks) ::operator delete(b);
    }
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;
};

// None once the thread's list is gone.
std::vector<void*>* free_list() {
    if (t_list_gone) return nullptr;
    thread_local FreeList list;
    return &list.blocks;
}

}  // namespace

PacketBuffer PacketBuffer::allocate(std::size_t capacity) {
    if (capacity > std::numeric_limits<std::uint32_t>::max() - sizeof(Block)) throw std::bad_alloc();
    const bool pooled = kPool && capacity >= kPooledMin && capacity <= kPooledMax;
    void* raw = nullptr;
    if (pooled) {
        auto* list = free_list();
        if (list && !list->empty()) {
            raw = list->back();
            list->pop_back();
        } else {
            raw = ::operator new(sizeof(Block) + kPooledMax);
        }
    } else {
        raw = ::operator new(sizeof(Block) + capacity);
    }
    PacketBuffer b;
    b.block_ = ::new (raw) Block{{1},
                                 static_cast<std::uint32_t>(capacity),
                                 static_cast<std::uint32_t>(capacity),
                                 pooled ? 1u : 0u};
    return b;
}

PacketBuffer PacketBuffer::copy_of(ByteView bytes) {
    return make(bytes.size(), [&](std::span<std::uint8_t> out) {
        if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    });
}

void PacketBuffer::release() noexcept {
    if (!block_) return;
    if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const bool pooled = block_->pooled != 0;
        block_->~Block();
        if (pooled) {
            auto* list = free_list();
            if (list && list->size() < kPooledPerThread) {
                list->push_back(block_);
                block_ = nullptr;
                return;
            }
        }
        ::operator delete(block_);
    }
    block_ = nullptr;
}

}  // namespace qv::proto
