// Both servers' answering on arbitrary questions and upstream replies, without sockets: the first
// byte says whether the question came over UDP (bit 0), whether the view service answers it
// (bit 1) and whether the front has a set whose views are asked too (bit 2); the next two how
// long the question is, then the question; the rest is what every upstream replies (with the
// query's id put in front). A front's answer decodes, carries the asker's id, and over UDP keeps
// within 1232 bytes; the view service's is the reply with only the id changed.

#include <algorithm>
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

asio::awaitable<void> view_answer_into(std::shared_ptr<ViewService> v, Bytes q, bool over_udp,
                                       std::optional<Bytes>& out) {
    out = co_await view_service_answer(std::move(v), std::move(q), over_udp);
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

    const Forwarder forward = [reply](Bytes, Target, std::uint16_t id, Transport) {
        return reply_with_id(reply, id);
    };
    asio::io_context io;
    std::optional<Bytes> answer;
    if (data[0] & 2) {
        auto service = std::make_shared<ViewService>();
        service->here = SocketAddr{IpAddr::v4({192, 0, 2, 53}), 53, 0};
        service->forward = forward;
        asio::co_spawn(io, view_answer_into(service, question, over_udp, answer), [](std::exception_ptr e) {
            if (e) std::abort();
        });
        io.run();
        if (!answer) return 0;
        if (answer->size() != reply.size() || reply.size() < 2 || (*answer)[0] != question[0] ||
            (*answer)[1] != question[1] || !std::equal(reply.begin() + 2, reply.end(), answer->begin() + 2))
            std::abort();
        return 0;
    }

    auto front = std::make_shared<Front>();
    front->here = SocketAddr{IpAddr::v4({192, 0, 2, 53}), 53, 0};
    front->given_up = [](std::string_view r) { return r == "down"; };
    front->forward = forward;
    if (data[0] & 4) {
        front->sets = prefix_lists_to_ranges({{{*IpPrefix::parse("0.0.0.0/0"), *IpPrefix::parse("::/0")},
                                               {View::here(), View{"down"}, View{"stranger"}, View{"r1"}}}});
        front->routers = {{"r1", SocketAddr{IpAddr::v4({192, 0, 2, 54}), kViewServicePort, 0}},
                          {"down", SocketAddr{IpAddr::v4({192, 0, 2, 55}), kViewServicePort, 0}}};
    }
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
