#pragma once
// What this process writes to its standard error while the object lives, kept in a temporary
// file: the whole text, or its log records one a line without their time stamps.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::daemon::testing {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        if (!file_) throw std::runtime_error("no temporary file for the standard error");
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }
    // Each line past its time stamp: the level, the target, the message and the fields.
    std::vector<std::string> lines() const {
        const std::string all = text();
        std::vector<std::string> out;
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end - at);
            const std::size_t z = line.find("Z ");
            std::string record = z == std::string::npos ? line : line.substr(z + 2);
            record.erase(0, record.find_first_not_of(' '));  // the level is padded to five
            out.push_back(record);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

}  // namespace qv::daemon::testing
