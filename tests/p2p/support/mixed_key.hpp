#pragma once
// A TLS identity that presents a mixed-order key (a node key plus a torsion point) and signs
// for it with the node key's own scalar: S = r + H(R, A + T, M) * a. Such a signature checks
// out under A + T whenever the torsion part cancels, which the signer makes sure of by trying
// nonces until the library's own verification accepts it. So the handshake signature is good
// and only the check that peer keys are of prime order can refuse the key.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::testing {

struct MixedOrderSigner {
    std::array<std::uint8_t, 32> scalar{};  // the node key's scalar, reduced
    NodeId key{};                           // the mixed-order key presented
    gnutls_pubkey_t check = nullptr;        // `key` as the library verifies with it

    static int sign(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* ud, unsigned,
                    const gnutls_datum_t* data, gnutls_datum_t* out) {
        auto& self = *static_cast<MixedOrderSigner*>(ud);
        if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
        for (int attempt = 0; attempt < 256; ++attempt) {
            std::array<std::uint8_t, 32> r, k, ka, s;
            std::array<std::uint8_t, 64> sig, h;
            crypto_core_ed25519_scalar_random(r.data());
            if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) != 0) continue;
            crypto_hash_sha512_state st;
            crypto_hash_sha512_init(&st);
            crypto_hash_sha512_update(&st, sig.data(), 32);
            crypto_hash_sha512_update(&st, self.key.data(), 32);
            crypto_hash_sha512_update(&st, data->data, data->size);
            crypto_hash_sha512_final(&st, h.data());
            crypto_core_ed25519_scalar_reduce(k.data(), h.data());
            crypto_core_ed25519_scalar_mul(ka.data(), k.data(), self.scalar.data());
            crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
            std::memcpy(sig.data() + 32, s.data(), 32);
            gnutls_datum_t sd{sig.data(), 64};
            if (gnutls_pubkey_verify_data2(self.check, GNUTLS_SIGN_EDDSA_ED25519, 0, data, &sd) < 0) continue;
            out->data = static_cast<unsigned char*>(gnutls_malloc(64));
            out->size = 64;
            std::memcpy(out->data, sig.data(), 64);
            return 0;
        }
        return GNUTLS_E_PK_SIGN_FAILED;
    }

    static int info(gnutls_privkey_t, unsigned flags, void*) {
        if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
        if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
        if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
        if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
            return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
        return -1;
    }

    ~MixedOrderSigner() {
        if (check) gnutls_pubkey_deinit(check);
    }
};

// An identity for `mixed` that signs with the scalar of `seed`. `signer` must outlive it.
inline Result<std::unique_ptr<detail::TlsIdentity>> mixed_order_identity(const crypto::Seed& seed,
                                                                         const NodeId& mixed,
                                                                         MixedOrderSigner& signer) {
    std::array<std::uint8_t, 64> az, wide{};
    crypto_hash_sha512(az.data(), seed.data(), seed.size());
    az[0] &= 248;
    az[31] &= 127;
    az[31] |= 64;
    std::memcpy(wide.data(), az.data(), 32);
    crypto_core_ed25519_scalar_reduce(signer.scalar.data(), wide.data());
    signer.key = mixed;
    gnutls_datum_t x{signer.key.data(), 32};
    if (gnutls_pubkey_init(&signer.check) < 0 ||
        gnutls_pubkey_import_ecc_raw(signer.check, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) < 0)
        return fail("importing the mixed-order key");
    gnutls_privkey_t priv = nullptr;
    if (gnutls_privkey_init(&priv) < 0 ||
        gnutls_privkey_import_ext4(priv, &signer, MixedOrderSigner::sign, nullptr, nullptr, nullptr,
                                   MixedOrderSigner::info, 0) < 0)
        return fail("making the signer");
    // SubjectPublicKeyInfo of Ed25519 (RFC 8410) around the mixed key.
    std::array<std::uint8_t, 44> spki{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::memcpy(spki.data() + 12, mixed.data(), 32);
    gnutls_datum_t spki_d{spki.data(), spki.size()};
    gnutls_pcert_st pcert;
    if (gnutls_pcert_import_rawpk_raw(&pcert, &spki_d, GNUTLS_X509_FMT_DER, 0, 0) < 0)
        return fail("importing the raw public key");
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) return fail("allocating credentials");
    if (int rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv); rv < 0)
        return fail("setting the key: {}", gnutls_strerror(rv));
    return detail::TlsIdentity::adopt(cred);
}

}  // namespace qv::p2p::testing
