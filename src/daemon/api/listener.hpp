#pragma once
// The local API's socket at start-up and its accept loop. The socket is a Unix stream socket
// open to every local user (mode 0666); a connection is privileged when its peer runs as root
// or as the socket file's owner. The request server behind it is a ConnectionHandler.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "base/error.hpp"

namespace qv::daemon::api {

struct ApiPeer {
    uid_t uid = 0;
    bool privileged = false;
};

// Serves one accepted connection until it is done; the socket closes when it returns.
using ConnectionHandler =
    std::function<asio::awaitable<void>(asio::local::stream_protocol::socket socket, ApiPeer peer)>;

// The socket file that this process bound. When it goes it removes the file, but only while the
// path still names that very file (same device and inode): after someone removed ours, another
// daemon may have bound its own socket there.
class SocketFile {
public:
    SocketFile() = default;
    SocketFile(std::filesystem::path path, dev_t dev, ino_t ino)
        : path_(std::move(path)), dev_(dev), ino_(ino), held_(true) {}
    SocketFile(SocketFile&& o) noexcept;
    SocketFile& operator=(SocketFile&& o) noexcept;
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    ~SocketFile() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Removes the file now (errors ignored: the stop goes on); later calls do nothing.
    void remove();

private:
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool held_ = false;
};

// The listening socket and its file. The file is declared last so that it goes first: it is
// removed while the socket still listens, so no other daemon has taken the path over yet.
struct ApiSocket {
    asio::local::stream_protocol::acceptor acceptor;
    uid_t owner = 0;
    SocketFile file;
};

// How long the start-up waits for an answer from a socket already at the path.
inline constexpr std::chrono::milliseconds kLiveSocketLimit{1000};

// Whether a daemon answers on the Unix socket at `path`. Nothing is sent, and the connection never
// blocks: a listener whose queue stays full for `limit` (a daemon that does not accept) counts as
// listening. `unknown` when the question cannot be asked (no socket to ask with).
enum class SocketAnswer { listening, nobody, unknown };
SocketAnswer socket_probe(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Makes the socket's directory (new ones 0755, whatever the umask), refuses a path where a daemon
// answers ("another quorvanetd is listening on {}"), removes a socket file that nothing answers
// on, refuses any other kind of file there (a link too, even one to a socket), binds, sets mode
// 0666 and reads back the owner.
Result<ApiSocket> api_socket_bind(asio::any_io_executor ex, const std::filesystem::path& path,
                                  std::chrono::milliseconds limit = kLiveSocketLimit);

// Accepts connections until cancelled and serves each in a task of its own on the acceptor's
// executor (a strand); without a handler, each connection is closed at once. Cancelling the
// loop cancels the connections' tasks and returns once they have ended, and its end removes the
// socket file. An accept error is logged and retried after 100 ms.
asio::awaitable<void> api_accept_loop(ApiSocket socket, ConnectionHandler handler);

}  // namespace qv::daemon::api
