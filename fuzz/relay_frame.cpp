// The relay protocol's readers on arbitrary input, as a hostile client or relay would send it:
// the first byte picks the chunk size the frame reader is fed in, the rest is the stream. The
// reader holds at most one frame, yields the same frames whatever the chunking, and a frame it
// yields encodes back to the bytes it came from. The same bytes also go to the upgrade and the
// discovery parsers, which must refuse or accept without fault.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/protocol.hpp"

using namespace qv;
using namespace qv::relay;

namespace {

std::vector<Frame> read(ByteView in, std::size_t chunk, bool& failed) {
    FrameReader r;
    std::vector<Frame> out;
    failed = false;
    while (true) {
        auto f = r.next();
        if (!f) {
            failed = true;
            return out;
        }
        if (*f) {
            out.push_back(std::move(**f));
            continue;
        }
        if (in.empty()) return out;
        in = in.subspan(r.feed(in.first(std::min(chunk, in.size()))));
        if (r.buffered() > kFrameHeader + kMaxPayload) std::abort();
    }
}

Bytes encode(const Frame& f) {
    Bytes b;
    switch (f.type) {
    case FrameType::challenge: encode_challenge(b, f.challenge.challenge); break;
    case FrameType::proof: encode_proof(b, f.proof.key, f.proof.signature); break;
    case FrameType::ready: encode_ready(b); break;
    case FrameType::send:
    case FrameType::recv: encode_packet(b, f.type, f.packet.peer, f.packet.data); break;
    case FrameType::peer_gone: encode_peer_gone(b, f.gone.peer, f.gone.reason); break;
    case FrameType::keep_alive: encode_keep_alive(b); break;
    case FrameType::close: encode_close(b, f.close.reason); break;
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] + 1;
    ByteView in(data + 1, size - 1);
    bool failed_whole = false, failed_chunked = false;
    auto whole = read(in, in.size() + 1, failed_whole);
    auto chunked = read(in, chunk, failed_chunked);
    if (whole.size() != chunked.size() || failed_whole != failed_chunked) std::abort();
    Bytes again;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        auto a = encode(whole[i]), b = encode(chunked[i]);
        if (a != b) std::abort();
        append(again, a);
    }
    // Close reasons are read lossily, so only streams without one must come back byte for byte.
    bool lossy = false;
    for (auto& f : whole) lossy = lossy || f.type == FrameType::close;
    if (!lossy && (again.size() > in.size() || !std::equal(again.begin(), again.end(), in.begin())))
        std::abort();

    std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    if (auto n = http_head_length(text)) {
        (void)parse_upgrade_request(text.substr(0, *n));
        (void)check_upgrade_response(text.substr(0, *n));
    }
    Nonce nonce{};
    (void)parse_discovery_request(in);
    (void)parse_discovery_response(in, nonce);
    return 0;
}
