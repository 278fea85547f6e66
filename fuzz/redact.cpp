// The private report's redaction on arbitrary text: it never fails, a second pass changes nothing
// (a placeholder is no address), and a home folder that was replaced is nowhere left standing
// as a whole path.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/redact.hpp"

using namespace qv;
using namespace qv::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string once = redact_addresses(text);
    if (redact_addresses(once) != once) std::abort();
    const std::string homes = redact_homes(text, {"/home/ana", "/", ""});
    if (redact_homes(homes, {"/home/ana"}) != homes) std::abort();
    return 0;
}
