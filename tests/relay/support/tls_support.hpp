#pragma once
// A self-signed certificate for a test relay, written as PEM files in a fresh temporary folder.
// Header-only: the endpoint's tests use it too.

#include <arpa/inet.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/error.hpp"

namespace qv::relay::testing {

// Owns its folder: removed with the last copy's end, so no test leaves keys behind in /tmp.
struct Pki {
    std::string dir;
    std::string cert;  // the certificate, also the authority clients trust
    std::string key;

    explicit Pki(std::string folder)
        : dir(std::move(folder)), cert(dir + "/cert.pem"), key(dir + "/key.pem") {}
    Pki(Pki&& o) noexcept : dir(std::exchange(o.dir, {})), cert(std::move(o.cert)), key(std::move(o.key)) {}
    Pki& operator=(Pki&&) = delete;
    ~Pki() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

namespace detail {

inline Status write_datum(const std::string& path, const gnutls_datum_t& d) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.data), static_cast<std::streamsize>(d.size));
    if (!out) return fail("writing {}", path);
    return {};
}

}  // namespace detail

// For `name`: a host name, or an IP address literal (127.0.0.1, ::1), which the certificate then
// holds as an IP address, the form a client that dials an address checks.
inline Result<Pki> make_self_signed(const std::string& name) {
    char tmpl[] = "/tmp/qvrelay-pki-XXXXXX";
    if (!::mkdtemp(tmpl)) return fail("making a temporary folder");
    Pki pki(tmpl);
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_crt_init(&crt);
    auto cleanup = [&] {
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
    };
    int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    const unsigned char serial[] = {1};
    const time_t now = ::time(nullptr);
    if (rc >= 0) rc = gnutls_x509_crt_set_key(crt, key);
    if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
    if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, now - 3600);
    if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, now + 86400);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                           static_cast<unsigned>(name.size()));
    unsigned char ip[16];
    const bool v4 = ::inet_pton(AF_INET, name.c_str(), ip) == 1;
    const bool v6 = !v4 && ::inet_pton(AF_INET6, name.c_str(), ip) == 1;
    if (rc >= 0 && (v4 || v6))
        rc =
            gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, v4 ? 4 : 16, GNUTLS_FSAN_SET);
    else if (rc >= 0)
        rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                  static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET);
    if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    if (rc >= 0) rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    gnutls_datum_t c{}, k{};
    if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c);
    if (rc >= 0) rc = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k);
    cleanup();
    if (rc < 0) return fail("making a test certificate: {}", gnutls_strerror(rc));
    auto st = detail::write_datum(pki.cert, c);
    if (st) st = detail::write_datum(pki.key, k);
    gnutls_free(c.data);
    gnutls_free(k.data);
    if (!st) return std::unexpected(st.error());
    return pki;
}

}  // namespace qv::relay::testing
