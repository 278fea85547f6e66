// The stream exit's connect request on arbitrary bytes: never a crash, and a request read whole
// writes back to the same bytes.

#include <cstdint>
#include <cstdlib>

#include "proto/connect_request.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const auto header = bytes.subspan(0, std::min(size, proto::connect_request_header_size));
    auto body_size = proto::read_connect_request_header(header);
    if (!body_size) return 0;
    const auto rest = bytes.subspan(header.size());
    const auto body = rest.subspan(0, std::min(rest.size(), *body_size));
    auto request = proto::read_connect_request_body(header, body);
    if (!request) return 0;
    auto again = proto::write_connect_request(request->host, request->port);
    if (!again || again->size() != header.size() + body.size() ||
        !std::equal(again->begin(), again->end(), bytes.begin()))
        std::abort();
    return 0;
}
