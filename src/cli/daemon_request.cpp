/*
 * Carries one request to the daemon and back: the request's kind sets the time limit, one line
 * goes out and one comes back, and the parsed answer becomes either a reply or an error ready to
 * print. Failed exchanges and unreadable answers share one wording function.
 */
#include "cli/daemon_request.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::cli {

Limit request_limit(const ipc::Request& request) {
    if (std::holds_alternative<ipc::req::Join>(request)) return Limit{40, 0};
    // A ping timeout of 2500 ms gives 4 whole seconds and 500000000 nanoseconds, so the daemon's
    // own timeout can expire first.
    if (const auto* ping = std::get_if<ipc::req::Ping>(&request))
        return Limit{ping->timeout_ms / 1000 + 2,
                     static_cast<std::uint32_t>(ping->timeout_ms % 1000 * 1000000)};
    return Limit{10, 0};
}

Error daemon_failure(const std::filesystem::path& socket, Limit limit, const IoFailure& failure) {
    if (failure.kind == IoKind::timed_out)
        return Error(
            fmt::format("quorvanetd at {} did not answer within {} s: it runs, and has not finished; "
                        "`quorvanet status` shows where it stands",
                        path_text(socket), limit.seconds));
    // The text may quote a malformed answer, so its control characters are escaped before they
    // reach a terminal.
    return Error(fmt::format("cannot reach quorvanetd at {}: {} (is it running?)", path_text(socket),
                             escape_controls(failure.text)));
}

Result<ipc::Reply> daemon_request(const std::filesystem::path& socket, const ipc::Request& request) {
    const Limit limit = request_limit(request);
    auto line = exchange_line(socket, ipc::api_request_line(request), limit);
    if (!line) return std::unexpected(daemon_failure(socket, limit, line.error()));
    // A line that is not one answer is reported as a failed exchange, like a cut connection.
    auto answer = ipc::api_answer_read_json(*line);
    if (!answer)
        return std::unexpected(
            daemon_failure(socket, limit, IoFailure{IoKind::invalid_data, answer.error().joined()}));
    if (auto* refused = std::get_if<ipc::ErrorText>(&*answer))
        return std::unexpected(Error(escape_controls(refused->text)));
    // std::get throws on another alternative, so the refusal must be handled first.
    return std::get<ipc::Reply>(std::move(*answer));
}

Error cli_parse_daemon_node_id(Error error) { return std::move(error).context("the local daemon's node ID"); }

}  // namespace qv::cli
