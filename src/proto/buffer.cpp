#include "proto/buffer.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace qv::proto {

PacketBuffer PacketBuffer::allocate(std::size_t capacity) {
    if (capacity > std::numeric_limits<std::uint32_t>::max() - sizeof(Block)) throw std::bad_alloc();
    void* raw = ::operator new(sizeof(Block) + capacity);
    PacketBuffer b;
    b.block_ =
        ::new (raw) Block{{1}, static_cast<std::uint32_t>(capacity), static_cast<std::uint32_t>(capacity), 0};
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
        block_->~Block();
        ::operator delete(block_);
    }
    block_ = nullptr;
}

}  // namespace qv::proto
