// The local proxy's request head and target rules on arbitrary bytes: never a crash; a refusal
// is one of the two replies; an accepted forward head ends with "Connection: close" and its blank line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "streams/local_proxy.hpp"

using namespace qv;
using namespace qv::streams;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string head = utf8_lossy(bytes.substr(0, local_proxy_head_end(bytes).value_or(bytes.size())));
    for (std::string_view credential : {"Basic cXVvcnZhbmV0OngK", ""}) {
        auto got = local_proxy_request_parse(head, credential);
        if (!got) {
            const auto& reply = got.error().reply;
            if (reply != "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n" &&
                reply != "HTTP/1.1 400 Bad Request\r\n\r\n")
                std::abort();
            continue;
        }
        if (got->kind == ProxyRequest::Kind::forward && !got->head.ends_with("Connection: close\r\n\r\n"))
            std::abort();
        (void)local_proxy_target_split(got->target);
    }
    return 0;
}
