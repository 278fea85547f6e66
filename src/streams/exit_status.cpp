#include "streams/exit_status.hpp"

namespace qv::streams {

std::string_view exit_status_name(ExitStatus s) {
    switch (s) {
    case ExitStatus::Connected: return "Connected";
    case ExitStatus::NotAllowed: return "NotAllowed";
    case ExitStatus::NoSuchName: return "NoSuchName";
    case ExitStatus::Unreachable: return "Unreachable";
    case ExitStatus::Refused: return "Refused";
    case ExitStatus::TimedOut: return "TimedOut";
    case ExitStatus::BadRequest: return "BadRequest";
    }
    return "unknown";
}

std::uint8_t socks_reply_for_status(std::uint8_t status) {
    switch (status) {
    case 0: return socks_reply::succeeded;
    case 1: return socks_reply::not_allowed;
    case 2:
    case 3: return socks_reply::host_unreachable;
    case 4: return socks_reply::refused;
    case 5: return socks_reply::ttl_expired;
    default: return socks_reply::general_failure;
    }
}

}  // namespace qv::streams
