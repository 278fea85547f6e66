#include "daemon/api/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/task_set.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/peer_uid.hpp"
#include "base/text.hpp"

namespace qv::daemon::api {
namespace {

constexpr std::string_view kTarget = "quorvanetd";

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, s.data(), s.size());
    return a;
}

SocketAnswer probe(const sockaddr_un& addr, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return SocketAnswer::unknown;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return SocketAnswer::listening;
        const int err = errno;
        if (err == ECONNREFUSED || err == ENOENT) return SocketAnswer::nobody;
        if (err != EAGAIN && err != EINPROGRESS) return SocketAnswer::unknown;
        // Someone listens but its queue is full; it may yet take us, within the limit.
        if (std::chrono::steady_clock::now() >= deadline) return SocketAnswer::listening;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Status clear_path(const std::filesystem::path& path, const sockaddr_un& addr,
                  std::chrono::milliseconds limit) {
    const std::string shown = path_text(path);
    struct stat st {};
    // lstat: a link, dangling or not, is no socket of ours; bind would fail on it with EADDRINUSE.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail_os(errno, fmt::format("looking at {}", shown));
    }
    // Only a socket is ours to clear: anything else at the path was put there by someone.
    if (!S_ISSOCK(st.st_mode))
        return fail("{} is there and is not a socket: move it away or give another --socket path", shown);
    switch (probe(addr, limit)) {
    case SocketAnswer::listening: return fail("another quorvanetd is listening on {}", shown);
    case SocketAnswer::unknown: return fail("cannot tell whether a daemon is listening on {}", shown);
    case SocketAnswer::nobody: break;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail_os(errno, fmt::format("removing stale socket {}", shown));
    return {};
}

}  // namespace

SocketAnswer socket_probe(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    // No daemon can have bound a path that does not fit.
    const auto addr = path.empty() ? std::nullopt : unix_address(path);
    return addr ? probe(*addr, limit) : SocketAnswer::nobody;
}

Result<ApiSocket> api_socket_bind(asio::any_io_executor ex, const std::filesystem::path& path,
                                  std::chrono::milliseconds limit) {
    const std::string shown = path_text(path);
    // Open to all for reaching the socket, writable by the daemon's user only: whoever can write
    // in it can put a socket of their own in the daemon's place.
    if (path.has_parent_path())
        QV_TRY_VOID(with_context(make_dirs(path.parent_path(), 0755),
                                 fmt::format("creating {}", path_text(path.parent_path()))));
    auto addr = unix_address(path);
    if (!addr) return std::unexpected(Error::from_os(ENAMETOOLONG).context(fmt::format("binding {}", shown)));
    QV_TRY_VOID(clear_path(path, *addr, limit));

    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail_os(errno, fmt::format("binding {}", shown));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return fail_os(errno, fmt::format("binding {}", shown));
    // From here on the file is ours, and goes with `file` if the start fails.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno, fmt::format("looking at {}", shown));
    if (!S_ISSOCK(st.st_mode)) return fail("{} was replaced while it was bound", shown);
    SocketFile file(path, st.st_dev, st.st_ino);
    // Not through a link: one put in the socket's place must not lend its target mode 0666.
    if (::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_os(errno, fmt::format("setting the mode of {}", shown));
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno, fmt::format("looking at {}", shown));

    asio::local::stream_protocol::acceptor acceptor(ex);
    asio::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return fail_os(ec.value(), fmt::format("binding {}", shown));
    fd.release();
    return ApiSocket{std::move(acceptor), st.st_uid, std::move(file)};
}

SocketFile::SocketFile(SocketFile&& o) noexcept
    : path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), held_(std::exchange(o.held_, false)) {}

SocketFile& SocketFile::operator=(SocketFile&& o) noexcept {
    if (this != &o) {
        remove();
        path_ = std::move(o.path_);
        dev_ = o.dev_;
        ino_ = o.ino_;
        held_ = std::exchange(o.held_, false);
    }
    return *this;
}

void SocketFile::remove() {
    if (!std::exchange(held_, false)) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (st.st_dev != dev_ || st.st_ino != ino_) return;  // not ours any more
    ::unlink(path_.c_str());
}

asio::awaitable<void> api_accept_loop(ApiSocket api, ConnectionHandler handler) {
    auto ex = co_await asio::this_coro::executor;
    async::TaskSet connections(api.acceptor.get_executor());
    asio::steady_timer pause(ex);
    for (;;) {
        asio::error_code ec;
        auto socket = co_await api.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
            log::warn(kTarget, "API accept failed", {log::field("err", ec.message())});
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) break;
            continue;
        }
        ApiPeer peer;
        const auto uid = peer_uid(socket.native_handle());
        if (!uid) continue;  // gone already
        peer.uid = *uid;
        peer.privileged = peer.uid == 0 || peer.uid == api.owner;
        if (!handler) continue;  // the socket closes as it goes out of scope
        connections.spawn(handler(std::move(socket), peer), "API connection");
    }
    // Nobody new can reach us now; the next start finds no file, and a client is told that no
    // daemon runs. The file goes before the socket closes, while no other daemon can bind there.
    api.file.remove();
    asio::error_code ignored;
    api.acceptor.close(ignored);
    // The cancellation that ended the loop also ends the connections; wait for them uncancelled.
    co_await asio::this_coro::reset_cancellation_state();
    co_await connections.stop_and_wait();
}

}  // namespace qv::daemon::api
