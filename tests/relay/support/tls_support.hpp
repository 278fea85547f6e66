#pragma once
// A self-signed certificate for a test relay, written as PEM files in a fresh temporary folder.

#include <string>

#include "base/error.hpp"

namespace qv::relay::testing {

struct Pki {
    std::string dir;
    std::string cert;  // the certificate, also the authority clients trust
    std::string key;
};

Result<Pki> make_self_signed(const std::string& dns_name);

}  // namespace qv::relay::testing
