// The device's offload readers on arbitrary reads: a read is cut into packets or refused; the
// packets, joined again for writing, cut back into the very same segments (but for the IPv4
// ids and header checksums that a cut numbers afresh).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tun/coalesce.hpp"
#include "tun/offload.hpp"

using namespace qv;
using namespace qv::tun;

namespace {

struct Collect : PacketSink {
    std::vector<Bytes> packets;
    std::span<std::uint8_t> packet(std::size_t len) override {
        packets.emplace_back(len);
        return packets.back();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Collect cut;
    auto n = offload_split(ByteView(data, size), cut);
    if (!n) {
        if (offload_error_text(n.error()).empty() || !cut.packets.empty()) std::abort();
        return 0;
    }
    if (*n != cut.packets.size() || *n == 0) std::abort();
    for (const Bytes& p : cut.packets)
        if (p.size() > size) std::abort();

    std::vector<ByteView> views(cut.packets.begin(), cut.packets.end());
    std::vector<CoalescedWrite> writes;
    coalesce_writes(views, writes);
    std::size_t covered = 0;
    std::vector<WritePiece> pieces;
    for (const CoalescedWrite& w : writes) {
        if (w.first != covered || w.count == 0) std::abort();
        covered += w.count;
        if (w.head_len == 0) continue;
        write_pieces(w, views, pieces);
        Bytes joined;
        for (const WritePiece& p : pieces) joined.insert(joined.end(), p.data, p.data + p.size);
        Collect again;
        auto m = offload_split(joined, again);
        if (!m || *m != w.count) std::abort();
        for (std::size_t i = 0; i < w.count; ++i) {
            Bytes want = cut.packets[w.first + i];
            Bytes got = again.packets[i];
            if (got.size() != want.size()) std::abort();
            if ((want[0] >> 4) == 4)
                for (std::size_t k : {4, 5, 10, 11}) got[k] = want[k] = 0;
            if (got != want) std::abort();
        }
    }
    if (covered != cut.packets.size()) std::abort();
    return 0;
}
