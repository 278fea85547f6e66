#pragma once
// A byte stream to or from a relay: plain TCP, or TLS on GnuTLS over the same TCP socket. One
// executor (strand) drives a stream; one reader and one writer may be under way at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qv::relay {

class Stream {
public:
    virtual ~Stream() = default;
    // Some bytes into `out`; 0 at the end of the stream.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
    virtual asio::awaitable<Status> write(ByteView bytes) = 0;
    // Ends both directions at once; pending operations finish with an error.
    virtual void close() = 0;
    virtual asio::ip::tcp::socket& socket() = 0;
};

std::unique_ptr<Stream> plain_stream(asio::ip::tcp::socket socket);

// A server's certificate chain and key, read once from PEM files and shared by its sessions.
class TlsServerCredentials {
public:
    static Result<std::shared_ptr<TlsServerCredentials>> load(const std::string& cert_file,
                                                              const std::string& key_file);
    ~TlsServerCredentials();
    void* native() const { return cred_; }

private:
    void* cred_ = nullptr;
};

// What a client trusts: the system's roots, plus further authorities.
class TlsClientCredentials {
public:
    // The system's roots plus the authorities of each file (PEM, a regular file of at most 16 MiB;
    // each must hold at least one certificate); "reading CA certificates from {}" over what is wrong.
    static Result<std::shared_ptr<TlsClientCredentials>> load(const std::vector<std::string>& extra_ca_files);
    // The same with one file or none.
    static Result<std::shared_ptr<TlsClientCredentials>> load(
        const std::optional<std::string>& extra_ca_file);
    ~TlsClientCredentials();
    void* native() const { return cred_; }

private:
    void* cred_ = nullptr;
};

// Completes the TLS handshake over `socket`; the client checks the certificate against `host`.
asio::awaitable<Result<std::unique_ptr<Stream>>> tls_server_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<TlsServerCredentials> cred);
asio::awaitable<Result<std::unique_ptr<Stream>>> tls_client_stream(asio::ip::tcp::socket socket,
                                                                   std::shared_ptr<TlsClientCredentials> cred,
                                                                   std::string host);

}  // namespace qv::relay
