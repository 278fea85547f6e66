#include "ipc/request.hpp"

#include <array>
#include <cstddef>

#include "ipc/codec.hpp"

namespace qv::ipc {
namespace {

template <class V>
struct Alternatives;
template <class... Rs>
struct Alternatives<std::variant<Rs...>> {
    static constexpr bool described = (RequestType<Rs> && ...);
    static constexpr std::array<std::string_view, sizeof...(Rs)> tags{Rs::tag...};
};
using Requests = Alternatives<Request>;
static_assert(Requests::described, "every request type has its tag and its access rule");

constexpr bool tags_distinct() {
    for (std::size_t i = 0; i < Requests::tags.size(); ++i)
        for (std::size_t j = i + 1; j < Requests::tags.size(); ++j)
            if (Requests::tags[i] == Requests::tags[j]) return false;
    return true;
}
static_assert(tags_distinct(), "the reader tells requests apart by their tags");

}  // namespace

const std::vector<std::string_view>& request_tags() {
    static const std::vector<std::string_view> tags(Requests::tags.begin(), Requests::tags.end());
    return tags;
}

std::string_view request_tag(const Request& r) {
    return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::tag; }, r);
}

bool request_needs_privilege(const Request& r) {
    return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::needs_privilege; }, r);
}

std::string api_request_line(const Request& r) {
    std::string out;
    codec::write_tagged(out, "request", request_tags(), r);
    out += '\n';
    return out;
}

Result<Request> api_request_read_json(std::string_view line) {
    json::Reader reader(line);
    QV_TRY(auto top,
           codec::read_top_tagged(reader, "request", request_tags(), "internally tagged enum Request"));
    Request request;
    QV_TRY_VOID(codec::build_variant(top.index, top.rest, request));
    QV_TRY_VOID(reader.end());
    return request;
}

}  // namespace qv::ipc
