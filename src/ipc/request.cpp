#include "ipc/request.hpp"

#include "ipc/codec.hpp"

namespace qv::ipc {
namespace codec {

#define QV_UNIT_RECORD(T, text)                        \
    template <>                                        \
    struct Record<T> {                                 \
        static constexpr std::string_view name = text; \
        static constexpr auto fields = std::tuple<>{}; \
    }
QV_UNIT_RECORD(req::Status, "unit variant Request::Status");
QV_UNIT_RECORD(req::Peers, "unit variant Request::Peers");
QV_UNIT_RECORD(req::Reload, "unit variant Request::Reload");
QV_UNIT_RECORD(req::Chain, "unit variant Request::Chain");
QV_UNIT_RECORD(req::Members, "unit variant Request::Members");
QV_UNIT_RECORD(req::Links, "unit variant Request::Links");
QV_UNIT_RECORD(req::Leave, "unit variant Request::Leave");
QV_UNIT_RECORD(req::Customers, "unit variant Request::Customers");
QV_UNIT_RECORD(req::Restarting, "unit variant Request::Restarting");
#undef QV_UNIT_RECORD

template <>
struct Record<req::Ping> {
    static constexpr std::string_view name = "struct variant Request::Ping";
    static constexpr auto fields =
        std::tuple{field("peer", &req::Ping::peer), field("timeout_ms", &req::Ping::timeout_ms)};
};
template <>
struct Record<req::Join> {
    static constexpr std::string_view name = "struct variant Request::Join";
    static constexpr auto fields = std::tuple{field("ticket", &req::Join::ticket)};
};
template <>
struct Record<req::Publish> {
    static constexpr std::string_view name = "struct variant Request::Publish";
    static constexpr auto fields = std::tuple{field("chain", &req::Publish::chain)};
};
template <>
struct Record<req::Route> {
    static constexpr std::string_view name = "struct variant Request::Route";
    static constexpr auto fields = std::tuple{field("address", &req::Route::address)};
};

}  // namespace codec

const std::vector<std::string_view>& request_tags() {
    static const std::vector<std::string_view> tags = {"status",  "peers",     "ping",      "reload", "join",
                                                       "publish", "chain",     "members",   "links",  "route",
                                                       "leave",   "customers", "restarting"};
    return tags;
}

std::string_view request_tag(const Request& r) { return request_tags()[r.index()]; }

bool request_needs_privilege(const Request& r) {
    return std::holds_alternative<req::Reload>(r) || std::holds_alternative<req::Join>(r) ||
           std::holds_alternative<req::Leave>(r) || std::holds_alternative<req::Restarting>(r);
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
