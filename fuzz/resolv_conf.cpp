// resolv.conf lines on arbitrary bytes: never a crash, and every server found is on port 53.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dns/own.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& server : qv::dns::resolv_conf_nameservers_in(text))
        if (server.port != 53) std::abort();
    return 0;
}
