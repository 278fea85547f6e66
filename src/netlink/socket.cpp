/*
 * Carries routing-netlink messages over a libmnl socket and turns the kernel's answers into
 * results or errors. A change goes through request, which sends one message and reads one answer.
 * A listing goes through dump_each, which reads datagrams until the end message and starts over if
 * the kernel reports a change meanwhile; dump builds on it and collects owned messages. Both work
 * on the abstract Transport and use its socket for one exchange at a time, so an answer must be
 * read before the next request is sent.
 */
#include "netlink/socket.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qv::netlink {

namespace {

// Netlink messages start on 4-byte boundaries: 16 stays 16, 17 becomes 20.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Owns the socket and closes it on destruction; copying is deleted because two owners would close
// it twice.
class MnlTransport final : public Transport {
public:
    explicit MnlTransport(mnl_socket* s) : s_(s) {}
    ~MnlTransport() override { mnl_socket_close(s_); }
    MnlTransport(const MnlTransport&) = delete;
    MnlTransport& operator=(const MnlTransport&) = delete;

    Status send(std::span<const std::uint8_t> datagram) override {
        for (;;) {
            if (mnl_socket_sendto(s_, datagram.data(), datagram.size()) >= 0) return {};
            // A signal can interrupt the call before anything is sent, so EINTR means trying
            // again, not failure.
            if (errno != EINTR) return fail_os(errno, "sending a routing-netlink request");
        }
    }

    Result<std::vector<std::uint8_t>> receive(std::size_t capacity) override {
        std::vector<std::uint8_t> buf(capacity);
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(s_, buf.data(), buf.size());
            if (n >= 0) {
                // Shrinks to the bytes received, so that decoding does not run on into the zeros
                // of the unused capacity.
                buf.resize(static_cast<std::size_t>(n));
                return buf;
            }
            if (errno == EINTR) continue;
            // libmnl reports a datagram cut by the buffer (MSG_TRUNC) as ENOSPC.
            if (errno == ENOSPC) return fail("a routing-netlink answer larger than its buffer");
            return fail_os(errno, "reading a routing-netlink answer");
        }
    }

    // Reuses the caller's buffer, which grows but is never shrunk. The returned span points into
    // it and holds only until the buffer is next filled or resized.
    Result<std::span<const std::uint8_t>> receive_into(std::vector<std::uint8_t>& buffer,
                                                       std::size_t capacity) override {
        if (buffer.size() < capacity) buffer.resize(capacity);
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(s_, buffer.data(), capacity);
            if (n >= 0) return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
            if (errno == EINTR) continue;
            if (errno == ENOSPC) return fail("a routing-netlink answer larger than its buffer");
            return fail_os(errno, "reading a routing-netlink answer");
        }
    }

    // When false, a dump may hold entries that the request's header meant to exclude, and the
    // reader has to filter them itself.
    bool filters_dumps() const override { return strict_; }

    // Asks the kernel to check dump requests strictly; an older one refuses the option.
    void check_dumps_strictly() {
        const int on = 1;
        strict_ =
            ::setsockopt(mnl_socket_get_fd(s_), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) == 0;
    }

private:
    mnl_socket* s_;
    bool strict_ = false;
};

Result<std::unique_ptr<MnlTransport>> open_socket() {
    mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!s) return fail_os(errno, "opening a routing-netlink socket");
    // Ownership passes to the transport before the bind, so a failed bind closes the socket on
    // return; errno is read before that close can change it.
    auto t = std::make_unique<MnlTransport>(s);
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0)
        return fail_os(errno, "binding a routing-netlink socket");
    return t;
}

}  // namespace

Result<std::unique_ptr<Transport>> open() {
    auto t = open_socket();
    if (!t) return std::unexpected(t.error());
    (*t)->check_dumps_strictly();
    return std::unique_ptr<Transport>(std::move(*t));
}

// Leaves strict checking off, so filters_dumps() stays false on this transport.
Result<std::unique_ptr<Transport>> open_unfiltered() {
    auto t = open_socket();
    if (!t) return std::unexpected(t.error());
    return std::unique_ptr<Transport>(std::move(*t));
}

// The message must ask for an acknowledgement, since the kernel is otherwise silent on success and
// the receive would wait. Only the first message of the answer is looked at.
Status request(Transport& t, const Message& m) {
    if (auto r = t.send(encode(m)); !r) return r;
    auto datagram = t.receive(kRequestAnswerBuffer);
    if (!datagram) return std::unexpected(datagram.error());
    auto first = decode(*datagram);
    if (!first) return std::unexpected(first.error());
    if (first->length == 0) return fail("a netlink message of no length");
    if (first->message.type == NLMSG_ERROR) {
        auto code = error_code(first->message);
        if (!code) return std::unexpected(code.error());
        // The kernel sends errors as negative errno values: -17 becomes 17, EEXIST, which callers
        // test through os_error(). Code 0 is the acknowledgement.
        if (*code != 0) return std::unexpected(Error::from_os(*code < 0 ? -*code : *code));
    }
    return {};
}

namespace {

// Reads one dump's answer, handing each ordinary message to `each`; whether the kernel marked
// it as interrupted by a change.
Result<bool> read_dump(Transport& t, const std::vector<std::uint8_t>& encoded,
                       const std::function<Status(const MessageView&)>& each) {
    if (auto r = t.send(encoded); !r) return std::unexpected(r.error());
    bool interrupted = false;
    std::vector<std::uint8_t> buffer;
    for (;;) {
        auto datagram = t.receive_into(buffer, kDumpDatagramBuffer);
        if (!datagram) return std::unexpected(datagram.error());
        std::span<const std::uint8_t> rest = *datagram;
        // One datagram usually carries several messages, and a listing may span many datagrams;
        // only the end message or an error leaves the outer loop.
        while (!rest.empty()) {
            auto v = decode_view(rest);
            if (!v) return std::unexpected(v.error());
            // A length of 0 would not advance the span, and the loop would never end.
            if (v->length == 0) return fail("a netlink message of no length");
            // Only noted here: reading goes on to the end message, so that no remains of this
            // listing are left in the socket for the next attempt to take as its own.
            if (v->flags & NLM_F_DUMP_INTR) interrupted = true;
            if (v->type == NLMSG_ERROR) {
                int code;
                std::memcpy(&code, v->header.data(), 4);
                if (code != 0) return std::unexpected(Error::from_os(code < 0 ? -code : code));
            } else if (v->type == NLMSG_DONE) {
                // A dump that the kernel could not finish says so in its end message: what was
                // read is then not the whole listing.
                if (v->header.size() >= 4) {
                    int code;
                    std::memcpy(&code, v->header.data(), 4);
                    if (code < 0) return std::unexpected(Error::from_os(-code));
                }
                // Types below NLMSG_MIN_TYPE are netlink's control messages; those not handled
                // above, such as NLMSG_NOOP, are skipped.
                return interrupted;
            } else if (v->type >= NLMSG_MIN_TYPE) {
                if (auto r = each(*v); !r) return std::unexpected(r.error());
            }
            // The last message may come without its padding: with 17 bytes left and a length of 17
            // the aligned step is 20, which the minimum cuts to 17.
            rest = rest.subspan(std::min(align4(v->length), rest.size()));
        }
    }
}

}  // namespace

// Since an interrupted listing has already been handed to `each`, `restart` must discard what was
// gathered; it runs before every attempt but the first. Only interruption is retried, while an
// error from the kernel or from `each` is returned at once. The flags the caller set are
// overwritten.
Status dump_each(Transport& t, Message m, const std::function<void()>& restart,
                 const std::function<Status(const MessageView&)>& each) {
    m.flags = kDump;
    const auto encoded = encode(m);
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        if (attempt > 0) restart();
        auto interrupted = read_dump(t, encoded, each);
        if (!interrupted) return std::unexpected(interrupted.error());
        if (!*interrupted) return {};
    }
    return fail("the kernel's listing kept changing while it was read ({} attempts)", kDumpAttempts);
}

Result<std::vector<Message>> dump(Transport& t, Message m) {
    std::vector<Message> out;
    auto r = dump_each(
        t, std::move(m), [&] { out.clear(); },
        [&](const MessageView& v) -> Status {
            // Header and attributes are copied because the view points into the receive buffer,
            // which the next datagram overwrites.
            Message message{v.type, v.flags, {v.header.begin(), v.header.end()}, {}};
            auto attrs = decode_attributes(v.attributes);
            if (!attrs) return std::unexpected(attrs.error());
            message.attributes = std::move(*attrs);
            out.push_back(std::move(message));
            return {};
        });
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace qv::netlink
