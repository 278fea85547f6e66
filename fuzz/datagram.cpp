// The datagram reader and the fragment reassembly on arbitrary input, as a hostile peer would
// send it: the input is a run of records, each a time step (1 byte, in milliseconds), a length
// (2 bytes, big-endian) and that many datagram bytes. Every datagram parses or is refused; the
// reassembly keeps its bounds; a fragment read back writes the same bytes; and any packet cut
// into fragments joins back to itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dataplane/reassembly.hpp"
#include "proto/datagram.hpp"

using namespace qv;

namespace {

constexpr std::uint16_t limit = 1280;

void check_cut(ByteView packet, std::size_t max_datagram) {
    auto frags = proto::fragment_datagram(packet, 7, max_datagram);
    if (!frags) return;
    dataplane::Stats stats;
    dataplane::Reassembly table(0xffff);
    std::optional<proto::PacketBuffer> joined;
    // Last piece first: the order of arrival must not matter.
    for (std::size_t i = frags->size(); i-- > 0;) {
        const auto& d = (*frags)[i];
        if (d.size() > max_datagram) std::abort();
        auto body = proto::datagram_read(d.view());
        if (!body || !std::holds_alternative<proto::Fragment>(*body)) std::abort();
        joined = table.add(std::get<proto::Fragment>(*body), {}, stats);
        if (joined && i != 0) std::abort();
    }
    if (!joined || joined->size() != packet.size() ||
        (!packet.empty() && std::memcmp(joined->data(), packet.data(), packet.size()) != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dataplane::Stats stats;
    dataplane::Reassembly table(limit);
    dataplane::MonoTime now{};
    ByteView in(data, size);
    while (in.size() >= 3) {
        now += std::chrono::milliseconds(in[0]);
        const std::size_t len = std::min<std::size_t>(in.size() - 3, std::size_t{in[1]} << 8 | in[2]);
        const ByteView bytes = in.subspan(3, len);
        in = in.subspan(3 + len);

        auto parsed = proto::datagram_parse(proto::PacketBuffer::copy_of(bytes));
        if (!parsed) {
            if (proto::datagram_error_text(parsed.error()).empty()) std::abort();
            continue;
        }
        if (const auto* f = std::get_if<proto::Fragment>(&parsed->body)) {
            if (bytes[0] == proto::context_fragment) {
                auto again = proto::fragment_next(f->piece, f->packet_id, f->index, f->count);
                if (again.size() != bytes.size() ||
                    std::memcmp(again.data(), bytes.data(), bytes.size()) != 0)
                    std::abort();
            }
            auto packet = table.add(*f, now, stats, parsed->buffer);
            if (packet && packet->size() > limit) std::abort();
            if (table.size() > dataplane::reassembly_entries) std::abort();
            if (table.held_bytes() > dataplane::reassembly_entries * std::size_t{limit}) std::abort();
            // Kept datagrams add their header (7 bytes, 14 with the longest context) per piece.
            if (table.held_capacity() >
                dataplane::reassembly_entries * (limit + 4 * (proto::fragment_header_size + 7)))
                std::abort();
        } else if (const auto* p = std::get_if<proto::Packet>(&parsed->body)) {
            check_cut(p->bytes, 8 + (bytes.size() * 131) % 1500);
        }
    }
    table.abandon(stats);
    if (table.size() != 0) std::abort();
    return 0;
}
