#pragma once
// Asking the running daemon: one request, one reply read into its record, within a time limit
// chosen by the request's kind, and every failure worded as either "did not answer" or
// "cannot reach".

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "cli/client.hpp"
#include "ipc/records.hpp"
#include "ipc/request.hpp"

namespace qv::cli {

// 40 s for join, the ping's timeout plus 2 s for ping, 10 s for the rest.
Limit request_limit(const ipc::Request& request);

// What a failed exchange says to the user; `limit` is the one the exchange had.
Error daemon_failure(const std::filesystem::path& socket, Limit limit, const IoFailure& failure);

// The reply as read, or the error worded for the user: the daemon's own text (escaped) when it
// refused the request; "cannot reach" when its answer cannot be read.
Result<ipc::Reply> daemon_request(const std::filesystem::path& socket, const ipc::Request& request);

// The reply when it is of the kind `T`, none when the daemon answered with another kind, or the
// error as daemon_request words it.
template <class T>
Result<std::optional<T>> daemon_reply_of(const std::filesystem::path& socket, const ipc::Request& request) {
    QV_TRY(ipc::Reply reply, daemon_request(socket, request));
    auto* got = std::get_if<T>(&reply);
    if (!got) return std::optional<T>();
    return std::optional<T>(std::move(*got));
}

// The context of an error met reading the node id the daemon reported.
Error cli_parse_daemon_node_id(Error error);

}  // namespace qv::cli
