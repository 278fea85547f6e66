#include "netlink/fake.hpp"

#include <linux/netlink.h>

namespace qv::netlink {

Status FakeTransport::send(std::span<const std::uint8_t> datagram) {
    auto d = decode(datagram);
    if (!d) return std::unexpected(d.error());
    if (d->length != datagram.size()) return fail("the fake transport takes one message per datagram");
    sent.push_back(std::move(d->message));
    return {};
}

Result<std::vector<std::uint8_t>> FakeTransport::receive(std::size_t capacity) {
    if (answers_.empty()) return fail("the fake transport has no answer left");
    auto next = std::move(answers_.front());
    answers_.pop_front();
    if (auto* e = std::get_if<Error>(&next)) return std::unexpected(std::move(*e));
    auto& bytes = std::get<std::vector<std::uint8_t>>(next);
    if (bytes.size() > capacity) return fail("a routing-netlink answer larger than its buffer");
    return std::move(bytes);
}

void FakeTransport::answer(std::initializer_list<Message> messages) {
    answer(std::vector<Message>(messages));
}

void FakeTransport::answer(const std::vector<Message>& messages) {
    std::vector<std::uint8_t> out;
    for (const Message& m : messages) {
        const auto bytes = encode(m);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    answers_.emplace_back(std::in_place_index<0>, std::move(out));
}

void FakeTransport::answer_error(int errno_value) { answer({error_message(errno_value)}); }

Message done_message() {
    Message m{NLMSG_DONE, NLM_F_MULTI, std::vector<std::uint8_t>(4), {}};
    return m;
}

Message error_message(int errno_value) {
    Message m{NLMSG_ERROR, 0, std::vector<std::uint8_t>(4 + sizeof(nlmsghdr)), {}};
    const int code = -errno_value;
    std::memcpy(m.header.data(), &code, 4);
    return m;
}

}  // namespace qv::netlink
