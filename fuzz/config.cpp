// The configuration load on arbitrary text, as `check` and `run` take a file: TOML parsing, the
// section readers and every check. Nothing may crash or run out of stack, and a refusal's texts
// hold no control character but their line feeds and the excerpt's tabs.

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
    for (const std::string& part : config.error().chain())
        for (char c : part) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f) std::abort();
        }
    return 0;
}
