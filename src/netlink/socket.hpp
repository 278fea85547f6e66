#pragma once
// Requests to the kernel's routing netlink. A Transport carries whole datagrams; the request and
// dump logic above it is one code for the kernel's socket (libmnl) and for the recording fake
// that tests use for answers a kernel will not give on demand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "netlink/message.hpp"

namespace qv::netlink {

inline constexpr std::size_t kRequestAnswerBuffer = 8192;
inline constexpr std::size_t kDumpDatagramBuffer = 1 << 20;
// A dump that the kernel marks as interrupted by a change is sent again, this many times at most.
inline constexpr int kDumpAttempts = 8;

class Transport {
public:
    virtual ~Transport() = default;
    virtual Status send(std::span<const std::uint8_t> datagram) = 0;
    // One datagram of at most `capacity` bytes; a larger one fails rather than arrives cut.
    virtual Result<std::vector<std::uint8_t>> receive(std::size_t capacity) = 0;
    // The same into `buffer`, which a caller keeps from one datagram to the next so that a long
    // dump does not make and clear a buffer per datagram; the datagram is the span returned.
    virtual Result<std::span<const std::uint8_t>> receive_into(std::vector<std::uint8_t>& buffer,
                                                               std::size_t capacity) {
        auto datagram = receive(capacity);
        if (!datagram) return std::unexpected(datagram.error());
        buffer = std::move(*datagram);
        return std::span<const std::uint8_t>(buffer);
    }
    // Whether the kernel checks this socket's dump requests strictly and so honours the filters
    // they carry (a route dump's table). Where it does not, every listing is whole and the caller
    // filters it.
    virtual bool filters_dumps() const { return false; }
};

// A routing-netlink socket in the calling thread's network namespace, port id chosen by the kernel.
// Its dumps are checked strictly where the kernel can (Linux 4.20 on), so that a route dump asks
// for one table only instead of every route of the namespace.
Result<std::unique_ptr<Transport>> open();
// The same without strict checks: what a kernel that cannot do them gives (tests compare both).
Result<std::unique_ptr<Transport>> open_unfiltered();

// Sends `m` with its flags and reads the answer's first message: NLMSG_ERROR with a non-zero code
// is the OS error of that number; anything else is success.
Status request(Transport& t, const Message& m);

// Sends `m` as a dump request (flags 0x301) and collects the ordinary messages up to NLMSG_DONE.
// A dump interrupted by a change (NLM_F_DUMP_INTR) is collected again from the start.
Result<std::vector<Message>> dump(Transport& t, Message m);
// The same, handing each ordinary message to `each` where it lies instead of collecting it;
// `restart` is called before a dump interrupted by a change is read again. A failure of `each`
// ends the dump with it.
Status dump_each(Transport& t, Message m, const std::function<void()>& restart,
                 const std::function<Status(const MessageView&)>& each);

}  // namespace qv::netlink
