// TLS 1.3 with raw Ed25519 public keys (RFC 7250) on both sides. GnuTLS checks the handshake
// signature before it calls the verify function, so pinning the key there proves the peer holds
// the secret of the id.

#include <cstring>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {
namespace {

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and of a PKCS#8 private key (RFC 8410).
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// The 32-byte seed follows directly, so create() builds the whole key by appending it, with no DER
// encoder.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// GnuTLS calls this on both sides through the credentials set in adopt(). Returning 0 accepts the
// peer; anything else fails the handshake.
int verify_peer(gnutls_session_t session) {
    // The session pointer is the ngtcp2_crypto_conn_ref stored by setup_tls, because ngtcp2's
    // GnuTLS helpers read it as that type; the ConnImpl is one step further, in user_data.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnImpl*>(ref->user_data);
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
        return GNUTLS_E_CERTIFICATE_ERROR;
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    // The exact length (12 + 32 = 44 bytes) keeps the copy below in bounds and rules out trailing
    // data.
    if (!peers || n != 1 || peers[0].size != sizeof kSpkiPrefix + 32 ||
        std::memcmp(peers[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    NodeId key;
    std::memcpy(key.data(), peers[0].data + sizeof kSpkiPrefix, 32);
    // A key with a torsion part would let one secret claim several ids.
    if (!crypto::is_prime_order_point(key)) {
        // Set only when a well-formed key is refused; the malformed-input returns above leave it
        // untouched.
        c->wrong_key = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Only the dialling side knows whom it wants. A listener takes any key that passed the checks
    // above and learns the id from it.
    if (!c->server && key != c->expected_id) {
        c->wrong_key = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Written after the last check that can refuse, so a rejected peer never leaves its key in
    // remote_id or sets id_proven.
    c->remote_id = key;
    c->id_proven = true;
    gnutls_datum_t sel{};
    if (gnutls_alpn_get_selected_protocol(session, &sel) == 0) c->alpn.assign(sel.data, sel.data + sel.size);
    return 0;
}

// The listener's check once the dialler's hello is read: a hello without the ALPN extension
// selects no label, and a connection without a label would bypass label dispatch.
int require_label(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    // Installed with GNUTLS_HOOK_POST, so the hello's extensions are already processed and the
    // selection can be read.
    gnutls_datum_t sel{};
    if (gnutls_alpn_get_selected_protocol(session, &sel) != 0 || sel.size == 0)
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

// Reads conn at each call instead of keeping a copy, so the helpers see the connection's current
// value.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

// Only raw keys and Ed25519 signatures can be negotiated, which is what verify_peer expects.
// Compatibility mode is off because QUIC forbids TLS's middlebox compatibility mode.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const crypto::SecretKey& key) {
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0)
        return fail("allocating TLS credentials: {}", gnutls_strerror(rv));
    const auto pub = key.public_key();
    auto seed = key.seed();
    std::uint8_t spki[sizeof kSpkiPrefix + 32];
    std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
    std::memcpy(spki + sizeof kSpkiPrefix, pub.data(), 32);
    std::uint8_t pkcs8[sizeof kPkcs8Prefix + 32];
    std::memcpy(pkcs8, kPkcs8Prefix, sizeof kPkcs8Prefix);
    std::memcpy(pkcs8 + sizeof kPkcs8Prefix, seed.data(), 32);
    // gnutls_memset, since a plain memset of a buffer that is not read again may be optimised
    // away.
    gnutls_memset(seed.data(), 0, seed.size());
    gnutls_datum_t spki_d{spki, sizeof spki};
    gnutls_datum_t pkcs8_d{pkcs8, sizeof pkcs8};
    int rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &pkcs8_d, GNUTLS_X509_FMT_DER, nullptr, 0,
                                                  nullptr, 0, 0);
    // Wiped before rv is tested, so the failure path leaves no secret on the stack either. spki
    // holds only public bytes.
    gnutls_memset(pkcs8, 0, sizeof pkcs8);
    if (rv < 0) {
        gnutls_certificate_free_credentials(cred);
        return fail("loading the node key into TLS: {}", gnutls_strerror(rv));
    }
    return adopt(cred);
}

// Takes ownership of cred: it is stored before the first step that can return an error, so the
// destructor frees it on that path.
Result<std::unique_ptr<TlsIdentity>> TlsIdentity::adopt(gnutls_certificate_credentials_t cred) {
    auto id = std::make_unique<TlsIdentity>();
    id->cred_ = cred;
    gnutls_certificate_set_verify_function(id->cred_, verify_peer);
    if (int rv = gnutls_priority_init(&id->priority_, kPriority, nullptr); rv != 0)
        return fail("setting TLS priorities: {}", gnutls_strerror(rv));
    return id;
}

TlsIdentity::~TlsIdentity() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Needs c.server and c.conn set beforehand. An error return does not release c.tls here.
Status setup_tls(ConnImpl& c, const TlsIdentity& id, const std::vector<Bytes>& alpns) {
    // GNUTLS_ENABLE_RAWPK is needed besides the priority string, as GnuTLS leaves raw keys off by
    // default. QUIC does not use the EndOfEarlyData message, hence the last flag.
    unsigned flags = (c.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                     GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
    if (int rv = gnutls_init(&c.tls, flags); rv != 0) return fail("starting TLS: {}", gnutls_strerror(rv));
    if (c.server) {
        if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return fail("configuring QUIC TLS");
    } else if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0) {
        return fail("configuring QUIC TLS");
    }
    if (int rv = gnutls_priority_set(c.tls, id.priority()); rv != 0)
        return fail("setting TLS priorities: {}", gnutls_strerror(rv));
    // The session keeps the address of c.conn_ref, and that holds the address of c, so c must stay
    // in place while the session is in use.
    c.conn_ref.get_conn = get_conn;
    c.conn_ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.conn_ref);
    // GnuTLS keeps a pointer to the credentials, not a copy, so id must outlive the session.
    if (int rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, id.cred()); rv != 0)
        return fail("setting TLS credentials: {}", gnutls_strerror(rv));
    if (c.server) {
        // TLS servers don't ask for a client certificate by default; without this a dialler could
        // connect without proving any id.
        gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           require_label);
    }
    // The datums point into c.offered's own bytes, not the caller's vector, so changing c.offered
    // later would leave them dangling.
    c.offered = alpns;
    c.offered_datums.clear();
    for (auto& a : c.offered) c.offered_datums.push_back({a.data(), static_cast<unsigned>(a.size())});
    if (!c.offered_datums.empty())
        gnutls_alpn_set_protocols(c.tls, c.offered_datums.data(),
                                  static_cast<unsigned>(c.offered_datums.size()), GNUTLS_ALPN_MANDATORY);
    // Gives ngtcp2 the session once it is fully configured, so its handshake calls find the
    // credentials, callbacks and labels in place.
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return {};
}

}  // namespace qv::p2p::detail
