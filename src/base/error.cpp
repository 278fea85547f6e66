/*
 * Builds errors from OS error numbers and joins an error's chain of messages into one string.
 */
#include "base/error.hpp"

#include <cstring>

namespace qv {

Error Error::from_os(int errno_value) {
    return Error(fmt::format("{} (os error {})", std::strerror(errno_value), errno_value), errno_value);
}

Error Error::from_os(int errno_value, std::string message) {
    // The OS text stays the root; `message` becomes its outer context.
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

}  // namespace qv
