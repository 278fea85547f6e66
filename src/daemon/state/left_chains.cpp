/*
 * Lists the chain files put aside, taking each network id from the file name alone without opening
 * the file.
 */
#include "daemon/state/left_chains.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "base/hex.hpp"

namespace qv::daemon {

std::vector<LeftChain> left_chains_list(const StateDir& state_dir) {
    std::vector<LeftChain> out;
    const std::filesystem::path folder = state_dir.left();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A failure midway ends the listing but keeps what was found so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // 64 digits and the 6 characters of ".chain" make 70.
        if (name.size() != 70 || !name.ends_with(".chain")) continue;
        std::array<std::uint8_t, 32> id{};
        if (!from_hex_into(std::string_view(name).substr(0, 64), id)) continue;
        // The id is rewritten in one case, while the path keeps the name as it is on disk.
        out.push_back({to_hex(id), (folder / name).string()});
    }
    std::sort(out.begin(), out.end(), [](const LeftChain& a, const LeftChain& b) {
        return a.network != b.network ? a.network < b.network : a.path < b.path;
    });
    return out;
}

}  // namespace qv::daemon
