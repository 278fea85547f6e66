// The configuration load on arbitrary text, as `check` and `run` take a file: TOML parsing, the
// section readers and every check. Nothing may crash or run out of stack, and a refusal's texts
// are UTF-8 without control characters but their line feeds and the excerpt's tabs.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "daemon/config/load.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > daemon::config::kConfigFileLimit || !is_utf8(text)) return 0;  // the file reader refuses these
    auto config = daemon::config::config_parse_and_check(text);
    if (config) return 0;
    for (const std::string& part : config.error().chain()) {
        auto chars = utf8_decode(part);
        if (!chars) std::abort();
        for (char32_t c : *chars)
            if ((c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c <= 0x9f)) std::abort();
    }
    return 0;
}
