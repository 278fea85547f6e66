#pragma once
// The configuration a member computer gets when it attaches to a network's routers as a device:
// the member's settings taken out, a new `[access]` from the access ticket at the end. A pure
// text transform: the attach command writes, checks and installs the result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "control/ticket.hpp"

namespace qv::cli {

struct AttachRewrite {
    std::string text;
    // What was taken out, in this order and each only when there was some: "chain",
    // "{} [[route]]", "{} [[hint]]".
    std::vector<std::string> removed;
};

// The new configuration for attaching with `ticket`. `registrar`, when given, is written as
// the new `[access] registrar`; without it the old one stays for the same network. Fails with
// "the configuration" over the parse error, or with the refusal of the first member-only
// setting found (a router, a forwarder, `[resolver]`, proxy mode, a VRF), which the user takes
// out by hand.
Result<AttachRewrite> attach_rewrite_config(std::string_view text, const control::AccessTicket& ticket,
                                            std::optional<std::string_view> registrar);

}  // namespace qv::cli
