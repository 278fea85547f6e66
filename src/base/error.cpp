#include "base/error.hpp"

#include <cstring>

namespace qv {

Error Error::from_os(int errno_value) {
    return Error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value), errno_value);
}

Error Error::from_os(int errno_value, std::string message) {
    Error e = from_os(errno_value);
    e.context(std::move(message));
    return e;
}

std::string Error::joined() const {
    std::string out;
    for (const auto& part : chain_) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            if (chain_.size() > 2)
                out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
            else
                out += fmt::format("\n    {}", chain_[i]);
        }
    }
    return out;
}

}  // namespace qv
