#pragma once
// A stand-in for the daemon's API socket, in a temporary folder of its own: it takes one
// connection after another, reads the request line, and then does what the test scripted for
// that connection (answer with bytes, say nothing, or close), or hangs up unread.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::cli::test {

struct Act {
    enum class Kind { answer, silent, close, hang_up } kind = Kind::close;
    std::vector<std::string> chunks;  // written one after another, for `answer`

    static Act answer(std::string bytes) { return Act{Kind::answer, {std::move(bytes)}}; }
    static Act answer_in(std::vector<std::string> chunks) { return Act{Kind::answer, std::move(chunks)}; }
    static Act silent() { return Act{Kind::silent, {}}; }
    static Act close() { return Act{Kind::close, {}}; }
    static Act hang_up() { return Act{Kind::hang_up, {}}; }  // closes before reading anything
};

class FakeDaemon {
public:
    // One act per connection, in order; connections beyond the script are closed at once.
    explicit FakeDaemon(std::vector<Act> script);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    const std::filesystem::path& socket() const { return socket_; }
    // The request lines received so far, line feeds included.
    std::vector<std::string> requests() const;

    // A path in a fresh temporary folder where nothing listens.
    static std::filesystem::path absent_socket();

private:
    void serve();

    std::filesystem::path dir_;
    std::filesystem::path socket_;
    int listener_ = -1;
    std::vector<Act> script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;  // silent connections, kept open until the end
    std::thread thread_;
};

}  // namespace qv::cli::test
