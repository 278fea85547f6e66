// The join and access ticket readers on arbitrary text: every input ends in a ticket or in one
// of the readers' errors, and what they accept prints back to a text that reads the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/ticket.hpp"

using namespace qv;
using namespace qv::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto j = join_ticket_parse(text)) {
        if (join_ticket_parse(join_ticket_to_text(*j)) != j) std::abort();
    } else {
        (void)j.error().to_string();
    }
    if (auto a = access_ticket_parse(text)) {
        auto again = access_ticket_parse(access_ticket_to_text(*a));
        if (!again || *again != *a) std::abort();
    } else {
        if (a.error().reason.empty()) std::abort();
        (void)a.error().to_string();
    }
    return 0;
}
