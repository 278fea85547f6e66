// The multicast DNS reader on arbitrary datagrams, as anyone on the local network may send them:
// it refuses or reads without fault, and keeps its bounds; an announcement and a query it makes
// read back as made.

#include <cstdint>
#include <cstdlib>

#include "p2p/mdns_message.hpp"

using namespace qv;
using namespace qv::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    if (auto m = mdns_read(in)) {
        if (m->questions.size() > 16 || m->answers.size() > 16) std::abort();
        for (const auto& a : m->answers)
            if (a.record.size() > in.size()) std::abort();
    }
    crypto::PublicKey id{};
    for (std::size_t i = 0; i < id.size() && i < size; ++i) id[i] = data[i];
    const ByteView record = in.first(std::min<std::size_t>(size, 1024));
    auto back = mdns_read(mdns_announcement(id, record));
    if (!back || !back->response || back->answers.size() != 1 || back->answers[0].id != id ||
        !std::equal(record.begin(), record.end(), back->answers[0].record.begin(),
                    back->answers[0].record.end()))
        std::abort();
    auto asked = mdns_read(mdns_query(id));
    if (!asked || asked->response || asked->questions.size() != 1 || asked->questions[0] != id) std::abort();
    return 0;
}
