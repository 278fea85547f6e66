#pragma once
// What this process writes to its standard error while an object lives: `StderrCapture` keeps
// it in a temporary file; `CapturedLog` sets the log filter for the records a test reads and puts
// it back to nothing at the end. Either gives the whole text, or the log records one a line
// without their time stamps.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace qv::daemon::testing {

// How many times `needle` stands in `text`, overlaps counted.
inline std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each line of `text` past its time stamp: the level, the target, the message and the fields.
inline std::vector<std::string> log_records(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const std::size_t z = line.find("Z ");
        std::string record = z == std::string::npos ? line : line.substr(z + 2);
        record.erase(0, record.find_first_not_of(' '));  // the level is padded to five
        out.push_back(record);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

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
    std::vector<std::string> lines() const { return log_records(text()); }

private:
    std::FILE* file_;
    int saved_ = -1;
};

// The records that `filter` lets through ("quorvanetd::tun_gate=info", say), captured from the
// standard error while this lives.
class CapturedLog {
public:
    explicit CapturedLog(const std::string& filter) {
        log::init(*log::Filter::parse(filter), false);
        ::testing::internal::CaptureStderr();
    }
    ~CapturedLog() { text(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // What was captured; the capture ends at the first call.
    std::string text() {
        if (!done_) {
            out_ = ::testing::internal::GetCapturedStderr();
            done_ = true;
            log::init(*log::Filter::parse(""), false);
        }
        return out_;
    }
    std::vector<std::string> records() { return log_records(text()); }

private:
    bool done_ = false;
    std::string out_;
};

}  // namespace qv::daemon::testing
