/*
 * Plays a daemon that answers from a script, on a Unix socket in a temporary folder of its own.
 * The constructor is already listening when it starts the thread, so clients can connect once it
 * returns. The thread serves one connection at a time and spends one act on each: hang up unread,
 * read a line and stay silent, or read a line and send the chunks. Request lines reach the test
 * under the mutex.
 */
#include "cli/support/fake_daemon.hpp"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::cli::test {

namespace {

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-cli-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

std::string read_request(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

}  // namespace

FakeDaemon::FakeDaemon(std::vector<Act> script) : dir_(make_temp_dir()), script_(std::move(script)) {
    socket_ = dir_ / "api.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the zeroed field, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("bind");
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
    // An idle thread sees this within about 20 ms. Joining comes first because the thread still
    // uses held_ and the listener.
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
}

std::vector<std::string> FakeDaemon::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::filesystem::path FakeDaemon::absent_socket() {
    // The folder is removed again at once: nothing can listen there.
    const auto dir = make_temp_dir();
    std::filesystem::remove_all(dir);
    return dir / "api.sock";
}

void FakeDaemon::serve() {
    std::size_t next = 0;
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        static const Act closing = Act::close();
        // Connections beyond the script's end all get the closing act.
        const Act& act = next < script_.size() ? script_[next] : closing;
        ++next;
        if (act.kind == Act::Kind::hang_up) {
            ::close(fd);
            continue;
        }
        std::string line = read_request(fd);
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(std::move(line));
        }
        if (act.kind == Act::Kind::silent) {
            // Kept open until the destructor, so the client waits instead of seeing an end.
            held_.push_back(fd);
            continue;
        }
        // Without MSG_NOSIGNAL, a client already gone could end the test by SIGPIPE.
        for (const std::string& chunk : act.chunks) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace qv::cli::test
