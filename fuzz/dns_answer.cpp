// The front's answering on arbitrary questions and upstream replies, without sockets: the first
// byte says whether the question came over UDP, the next two how long it is, then the question;
// the rest is what the upstream replies (with the query's id put in front). An answer decodes,
// carries the asker's id, and over UDP keeps within 1232 bytes.

#include <cstdint>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "dns/front.hpp"

using namespace qv;
using namespace qv::dns;

namespace {

asio::awaitable<void> answer_into(std::shared_ptr<Front> f, Bytes q, bool over_udp,
                                  std::optional<Bytes>& out) {
    out = co_await dns_answer_question(std::move(f), std::move(q), over_udp);
}

// The upstream's reply, with the query's id in front. (A coroutine of its own: g++ 12 emits a
// coroutine lambda inside this function twice.)
asio::awaitable<Result<Bytes>> reply_with_id(Bytes r, std::uint16_t id) {
    if (r.size() >= 2) {
        r[0] = static_cast<std::uint8_t>(id >> 8);
        r[1] = static_cast<std::uint8_t>(id);
    }
    co_return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool over_udp = data[0] & 1;
    const std::size_t length = std::min<std::size_t>(data[1] << 8 | data[2], size - 3);
    const Bytes question(data + 3, data + 3 + length);
    const Bytes reply(data + 3 + length, data + size);

    auto front = std::make_shared<Front>();
    front->here = SocketAddr{IpAddr::v4({192, 0, 2, 53}), 53, 0};
    front->given_up = [](std::string_view) { return false; };
    front->forward = [reply](Bytes, Target, std::uint16_t id, Transport) { return reply_with_id(reply, id); };
    asio::io_context io;
    std::optional<Bytes> answer;
    asio::co_spawn(io, answer_into(front, question, over_udp, answer), [](std::exception_ptr e) {
        if (e) std::abort();
    });
    io.run();
    if (!answer) return 0;
    if (answer->size() < 12 || (*answer)[0] != question[0] || (*answer)[1] != question[1]) std::abort();
    if (!Message::decode(*answer)) std::abort();
    if (over_udp && answer->size() > kEdnsPayload) std::abort();
    return 0;
}
