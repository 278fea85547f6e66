// The local API's JSON readers on arbitrary bytes: the request line, the answer line and the
// plain value reader. Nothing may crash or recurse without bound; what reads must write back to
// a line that reads as the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/json.hpp"
#include "ipc/records.hpp"
#include "ipc/request.hpp"

using namespace qv;
using namespace qv::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = api_request_read_json(text)) {
        const auto again = api_request_read_json(api_request_line(*request));
        if (!again || *again != *request) std::abort();
    }
    if (auto answer = api_answer_read_json(text)) {
        const auto again = api_answer_read_json(api_answer_line(*answer));
        if (!again || *again != *answer) std::abort();
    }
    if (auto value = json::parse(text)) {
        std::string out;
        json::write_value(out, *value);
        const auto again = json::parse(out);
        // Floats come back as written: the shortest text reads back to the same double.
        if (!again || *again != *value) std::abort();
    }
    return 0;
}
