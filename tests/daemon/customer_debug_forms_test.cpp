// The customer device's types in their debug forms: the router choice's records and settings,
// and the renewal's state (its status printed as "Status").

#include <gtest/gtest.h>

#include "daemon/customer/renew.hpp"
#include "daemon/gate/choose.hpp"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// Sample values of the router choice and the renewal are rendered by their debug functions and
// compared with exact text. The values are nested on purpose: the pass sits inside the device
// choice, and the status inside the renewal. Their expected texts are therefore built once and
// reused in the outer rows, so a change in an inner form shows up in both places.
TEST(CustomerDebugForms, OneRowPerType) {
    // 2 lost of 40 sent is the loss of 0.05 given to the judged record below.
    const gate::Seen seen{"r1", true, 12ms, false, 40, 2};
    auto pass = std::make_shared<gate::ChoicePass>(
        gate::ChoicePass{"r1", "r1: no RTT yet", false, {gate::Judged{seen, 0.05, std::nullopt}}});
    // The router named beside the last pass is r2 while first is r1, so printing one in place of
    // the other would fail.
    gate::DeviceChoice device{"r1", std::nullopt, std::pair{std::optional<std::string>("r2"), pass}};
    // Times are held in milliseconds and printed as seconds and nanoseconds: 1'800'000'000'500
    // becomes tv_sec 1800000000 and tv_nsec 500000000.
    gate::RenewStatus status{"https://registrar.test/",
                             1'800'000'000'500,
                             std::nullopt,
                             std::pair{std::uint64_t{1'800'000'001'000}, std::string("404 Not Found: x")},
                             std::nullopt,
                             true};
    gate::Renew renew;
    renew.status = status;
    const std::string choice =
        "Choice { first: Some(\"r1\"), why: \"r1: no RTT yet\", moved: false, routers: [Judged { seen: Seen { "
        "name: \"r1\", up: true, rtt: Some(12ms), relayed: false, sent: 40, lost: 2 }, loss: Some(0.05), out: None "
        "}] }";
    const std::string status_text =
        "Status { registrar: Some(\"https://registrar.test/\"), fetched: Some(SystemTime { tv_sec: 1800000000, "
        "tv_nsec: 500000000 }), next: None, failed: Some((SystemTime { tv_sec: 1800000001, tv_nsec: 0 }, \"404 Not "
        "Found: x\")), refused: None, waiting: true }";
    // The default-constructed Settings row pins the default values too, so changing a default
    // fails here even when the form stays the same.
    const struct {
        std::string got, want;
    } rows[] = {
        {gate::choice_pass_debug_text(*pass), choice},
        {gate::device_choice_debug_text(device),
         "DeviceChoice { first: Some(\"r1\"), pin: None, last: Some((Some(\"r2\"), " + choice + ")) }"},
        {gate::choose_settings_debug_text(gate::Settings{}),
         "Settings { sample: 10s, window: 120s, margin: 20ms, margin_divisor: 5, loss_bound: 0.05, loss_packets: "
         "20, min_interval: 600s, quiet: 3s, wait_bound: 3600s }"},
        {customer::renew_status_debug_text(status), status_text},
        {customer::renew_debug_text(renew),
         "Renew { status: Mutex { data: " + status_text +
             ", poisoned: false, .. }, wake: Notify { .. }, carried: Notify { .. } }"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
}  // namespace qv::daemon
