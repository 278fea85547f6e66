#pragma once
// Small pieces the customer device's tests share: a node key from one byte, and a temporary
// folder removed with its object.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "crypto/ed25519.hpp"

namespace qv::daemon::test {

inline crypto::SecretKey key_of(std::uint8_t n) {
    crypto::Seed seed{};
    seed.fill(n);
    return crypto::SecretKey::from_seed(seed);
}

struct TempFolder {
    std::filesystem::path dir;
    TempFolder() {
        std::string tmpl = "/tmp/qv-customer-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace qv::daemon::test
