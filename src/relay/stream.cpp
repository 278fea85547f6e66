/*
 * Carries relay bytes over a TCP socket either as they are or through GnuTLS, behind one Stream
 * interface. For TLS, init() sets up the session, handshake() must then succeed, and only after
 * that is the stream handed to the caller. GnuTLS works on two memory buffers: fill() brings
 * ciphertext in from the socket, flush() sends out what GnuTLS produced, and both suspend the
 * coroutine where a blocking library would wait. The buffers and flags have no lock, so everything
 * on a stream has to run on its one executor. Failures come back as Result or Status values.
 */
#include "relay/stream.hpp"

#include <cerrno>
#include <cstring>
#include <deque>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "base/async/signal.hpp"
#include "base/co_try.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

namespace qv::relay {

namespace {

// Makes an asio operation complete with a tuple of error code and byte count in place of throwing,
// so the methods below can turn failures into returned errors.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Only codes of the system category are errno values, so only those are kept as the number. asio's
// end-of-file code belongs to another category and gives 0, while a connection reset keeps
// ECONNRESET.
Error asio_error(const asio::error_code& ec, std::string_view what) {
    return Error(fmt::format("{}: {}", what, ec.message()),
                 ec.category() == asio::system_category() ? ec.value() : 0);
}

class PlainStream final : public Stream {
public:
    explicit PlainStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}

    // Turns asio's end-of-file error into a count of 0, as the interface promises. An empty `out`
    // would also complete with 0 and look like the end, so pass a buffer with room.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(asio_error(ec, "reading from the relay connection"));
        co_return n;
    }

    // async_write repeats partial writes until all bytes are sent or an error occurs, so the count
    // is not needed. The view is not copied: its bytes must stay alive until this finishes.
    asio::awaitable<Status> write(ByteView bytes) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
        if (ec) co_return std::unexpected(asio_error(ec, "writing to the relay connection"));
        co_return Status{};
    }

    // Errors are dropped because the socket may already be disconnected or closed, which also
    // makes a second call harmless.
    void close() override {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    asio::ip::tcp::socket& socket() override { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

// GnuTLS runs on memory: its pull function takes from `in_`, its push function appends to `out_`,
// and the coroutines move bytes between those and the socket. GnuTLS itself never blocks.
class TlsStream final : public Stream {
public:
    explicit TlsStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
    // The session goes first, while the buffers and host_ it points to still exist; the members
    // are destroyed after this body. It is null if init() never ran.
    ~TlsStream() override {
        if (session_) gnutls_deinit(session_);
    }

    // Runs once, before handshake(). It hands `this` to GnuTLS as the callback argument, so the
    // object must stay at the same address from here on.
    Status init(unsigned flags, void* cred, const std::string& host) {
        if (int rc = gnutls_init(&session_, flags | GNUTLS_NONBLOCK); rc < 0)
            return fail("starting TLS: {}", gnutls_strerror(rc));
        if (int rc = gnutls_set_default_priority(session_); rc < 0)
            return fail("setting TLS priorities: {}", gnutls_strerror(rc));
        // GnuTLS keeps this pointer and makes no copy, so the credentials must outlive the
        // session.
        if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred); rc < 0)
            return fail("setting TLS credentials: {}", gnutls_strerror(rc));
        if (flags & GNUTLS_CLIENT) {
            // A name is sent and checked; an IP address is checked but not sent (SNI holds names).
            bool is_ip = host.find(':') != std::string::npos ||
                         host.find_first_not_of("0123456789.") == std::string::npos;
            // A host with a colon, or made only of digits and dots, counts as an IP address.
            // "relay1.example" contains letters and is sent as a name.
            if (!is_ip) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
            // The verification call below keeps the pointer it is given, so the name has to live
            // in a member and stay unchanged for the whole session.
            host_ = host;
            gnutls_session_set_verify_cert(session_, host_.c_str(), 0);
        }
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_push_function(session_, &TlsStream::push);
        gnutls_transport_set_pull_function(session_, &TlsStream::pull);
        return {};
    }

    asio::awaitable<Status> handshake() {
        for (;;) {
            int rc = gnutls_handshake(session_);
            // Flushing comes before rc is looked at: the peer may be waiting for the messages just
            // produced, and going straight to fill() would leave both sides waiting for each
            // other.
            QV_CO_TRY_VOID(co_await flush());
            if (rc == GNUTLS_E_SUCCESS) co_return Status{};
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                QV_CO_TRY(auto n, co_await fill());
                if (n == 0) co_return fail("the peer closed the connection during the TLS handshake");
                continue;
            }
            // Non-fatal results, such as a warning alert, leave the session usable, so the
            // handshake is simply called again.
            if (gnutls_error_is_fatal(rc) == 0) continue;
            if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
                unsigned status = gnutls_session_get_verify_cert_status(session_);
                gnutls_datum_t text{};
                std::string why = "unknown reason";
                if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                    // The text is allocated by GnuTLS: it is copied into `why` first and then
                    // released with the library's own free function.
                    why.assign(reinterpret_cast<const char*>(text.data), text.size);
                    gnutls_free(text.data);
                }
                co_return fail("the relay's certificate is not trusted for {}: {}", host_, why);
            }
            co_return fail("TLS handshake: {}", gnutls_strerror(rc));
        }
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
        for (;;) {
            ssize_t rc = gnutls_record_recv(session_, out.data(), out.size());
            // Receiving can itself produce output, for example the answer to a key update. The
            // check keeps a read that finds nothing to send from waiting in flush() for a write
            // still under way.
            if (!out_.empty()) QV_CO_TRY_VOID(co_await flush());
            if (rc > 0) co_return static_cast<std::size_t>(rc);
            if (rc == 0) co_return 0;
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                QV_CO_TRY(auto n, co_await fill());
                if (n == 0) co_return 0;
                continue;
            }
            // A connection that ends without the TLS closing alert is reported like an orderly
            // end, as a count of 0.
            if (rc == GNUTLS_E_PREMATURE_TERMINATION) co_return 0;
            if (gnutls_error_is_fatal(static_cast<int>(rc)) == 0) continue;
            co_return fail("reading TLS: {}", gnutls_strerror(static_cast<int>(rc)));
        }
    }

    // gnutls_record_send takes at most one record and returns how much it accepted. With records
    // of 16384 bytes, 40000 bytes go in as 16384, 16384 and 7232. The loop does not suspend, so
    // these records stay together in out_, and one flush() sends them. Empty input only flushes
    // what is already pending.
    asio::awaitable<Status> write(ByteView bytes) override {
        while (!bytes.empty()) {
            ssize_t rc = gnutls_record_send(session_, bytes.data(), bytes.size());
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                // The push function never refuses, so this only repeats the call.
                rc = gnutls_record_send(session_, nullptr, 0);
            }
            if (rc < 0) co_return fail("writing TLS: {}", gnutls_strerror(static_cast<int>(rc)));
            bytes = bytes.subspan(static_cast<std::size_t>(rc));
        }
        co_return co_await flush();
    }

    // Closes the TCP socket without sending a TLS closing alert. The flag is set before the
    // waiters are woken, so a coroutine waiting in flush() sees it and fails instead of waiting
    // again.
    void close() override {
        closed_ = true;
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        flushed_.notify_all();
    }

    asio::ip::tcp::socket& socket() override { return socket_; }

private:
    static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
        auto* self = static_cast<TlsStream*>(p);
        auto* b = static_cast<const std::uint8_t*>(data);
        // Takes everything at once, so GnuTLS does not see a full transport; the bytes leave only
        // when flush() runs.
        self->out_.insert(self->out_.end(), b, b + size);
        return static_cast<ssize_t>(size);
    }

    // May return fewer bytes than asked. If GnuTLS wants 5 and in_ holds 3, it gets 3, and the
    // next call reports EAGAIN, which makes the coroutine call fill(). The end of the stream is
    // reported only once in_ is empty, so bytes received before it are still delivered.
    static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
        auto* self = static_cast<TlsStream*>(p);
        if (self->in_.empty()) {
            if (self->eof_) return 0;
            // GnuTLS must be told the reason explicitly, since no system call has set errno here;
            // EAGAIN becomes GNUTLS_E_AGAIN in the calling method.
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        std::size_t n = std::min(size, self->in_.size());
        std::memcpy(data, self->in_.data(), n);
        self->in_.erase(self->in_.begin(), self->in_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<ssize_t>(n);
    }

    // Reads more ciphertext from the socket; 0 at its end.
    asio::awaitable<Result<std::size_t>> fill() {
        std::array<std::uint8_t, 16384> buf;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
        if (ec == asio::error::eof) {
            eof_ = true;
            co_return 0;
        }
        if (ec) co_return std::unexpected(asio_error(ec, "reading from the relay connection"));
        in_.insert(in_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

    // Writes what GnuTLS produced. The reader and the writer may both have produced some: one of
    // them writes at a time and the other waits until the buffer is empty.
    asio::awaitable<Status> flush() {
        // Both conditions matter: out_ may be empty while its former contents are still being
        // sent, and a caller should not return before that write has ended.
        while (!out_.empty() || writing_) {
            if (closed_) co_return fail("the relay connection is closed");
            if (writing_) {
                co_await flushed_.wait();
                continue;
            }
            writing_ = true;
            Bytes chunk;
            // Swapping gives this write a buffer of its own. GnuTLS may append to out_ while the
            // write is suspended, which could move the memory being sent; what it appends goes out
            // in the next round, keeping the records in order.
            chunk.swap(out_);
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(chunk), kTuple);
            // Cleared and announced before the error check, so a failed write does not leave the
            // other coroutine waiting.
            writing_ = false;
            flushed_.notify_all();
            if (ec) co_return std::unexpected(asio_error(ec, "writing to the relay connection"));
        }
        co_return Status{};
    }

    asio::ip::tcp::socket socket_;
    gnutls_session_t session_ = nullptr;
    std::string host_;
    Bytes in_;
    Bytes out_;
    bool eof_ = false;
    // True while one coroutine is suspended in async_write; two such writes at once could mix
    // their bytes on the socket.
    bool writing_ = false;
    bool closed_ = false;
    async::Signal flushed_;
};

}  // namespace

std::unique_ptr<Stream> plain_stream(asio::ip::tcp::socket socket) {
    return std::make_unique<PlainStream>(std::move(socket));
}

Result<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::load(const std::string& cert_file,
                                                                         const std::string& key_file) {
    auto c = std::shared_ptr<TlsServerCredentials>(new TlsServerCredentials());
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0)
        return fail("allocating TLS credentials: {}", gnutls_strerror(rc));
    // Stored before the files are read, so the early return below frees it through the destructor.
    c->cred_ = cred;
    if (int rc = gnutls_certificate_set_x509_key_file(cred, cert_file.c_str(), key_file.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
        rc < 0)
        return fail("reading the TLS certificate {} and key {}: {}", cert_file, key_file,
                    gnutls_strerror(rc));
    return c;
}

TlsServerCredentials::~TlsServerCredentials() {
    // Null when the allocation in load() failed.
    if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

Result<std::shared_ptr<TlsClientCredentials>> TlsClientCredentials::load(
    const std::vector<std::string>& extra_ca_files) {
    auto c = std::shared_ptr<TlsClientCredentials>(new TlsClientCredentials());
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0)
        return fail("allocating TLS credentials: {}", gnutls_strerror(rc));
    c->cred_ = cred;
    // A system without roots still trusts the extra files.
    (void)gnutls_certificate_set_x509_system_trust(cred);
    // Bundles of a few hundred certificates are some hundred kilobytes.
    constexpr std::size_t kLimit = std::size_t(16) << 20;
    for (const auto& file : extra_ca_files) {
        const std::string context = fmt::format("reading CA certificates from {}", escape_controls(file));
        auto text = read_file(file, kLimit);
        if (!text) return std::unexpected(std::move(text).error().context(context));
        // Only borrows the memory of `text`. The limit of 16 << 20, or 16,777,216 bytes, keeps the
        // size within an unsigned.
        const gnutls_datum_t d{reinterpret_cast<unsigned char*>(text->data()),
                               static_cast<unsigned>(text->size())};
        // Returns the number of certificates taken or a negative error. Zero is refused too, so a
        // file that adds no authority does not pass unnoticed.
        int rc = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_PEM);
        if (rc < 0) return std::unexpected(Error(gnutls_strerror(rc)).context(context));
        if (rc == 0) return std::unexpected(Error("no PEM certificate in the file").context(context));
    }
    return c;
}

Result<std::shared_ptr<TlsClientCredentials>> TlsClientCredentials::load(
    const std::optional<std::string>& extra_ca_file) {
    // With no file the list is empty, and only the system's roots are loaded.
    return load(extra_ca_file ? std::vector{*extra_ca_file} : std::vector<std::string>{});
}

TlsClientCredentials::~TlsClientCredentials() {
    if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

asio::awaitable<Result<std::unique_ptr<Stream>>> tls_server_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<TlsServerCredentials> cred) {
    // Allocated on the heap before init(), because the session stores the object's address and the
    // pointer can then be moved to the caller freely. If a step below fails, the stream is
    // destroyed and its socket closes with it.
    auto s = std::make_unique<TlsStream>(std::move(socket));
    // The empty host is not read in server mode.
    QV_CO_TRY_VOID(s->init(GNUTLS_SERVER, cred->native(), {}));
    QV_CO_TRY_VOID(co_await s->handshake());
    co_return std::unique_ptr<Stream>(std::move(s));
}

asio::awaitable<Result<std::unique_ptr<Stream>>> tls_client_stream(asio::ip::tcp::socket socket,
                                                                   std::shared_ptr<TlsClientCredentials> cred,
                                                                   std::string host) {
    auto s = std::make_unique<TlsStream>(std::move(socket));
    // The host given here decides which certificate the handshake accepts, so it must be the name
    // or IP address the caller meant to reach.
    QV_CO_TRY_VOID(s->init(GNUTLS_CLIENT, cred->native(), host));
    QV_CO_TRY_VOID(co_await s->handshake());
    co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace qv::relay
