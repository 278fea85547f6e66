#pragma once
// A fresh folder under /tmp for one test, removed with everything in it at the end. It is 0755,
// so that a part of the test run as another user can reach what is inside.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::cli::test {

class TempDir {
public:
    explicit TempDir(const std::string& label = "qv-cli") {
        std::string tmpl = "/tmp/" + label + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qv::cli::test
