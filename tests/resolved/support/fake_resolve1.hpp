/*
 * Registers an object on its own bus connection, then hands that connection to a background thread
 * that dispatches calls and property reads. sd-bus passes the instance back as user data, which is
 * how the static callbacks reach it. `method` turns a call's arguments into a text line, stores it
 * under the mutex and then replies or refuses, while `property` serialises the entry lists. Setup
 * finishes before the thread starts, and a failed step leaves `ok` false, so check that before
 * relying on the fake.
 */
#pragma once
// A stand-in for systemd-resolved's manager object on a private bus, for what the real service
// will not do on demand: refuse a call to a root caller, or hold property entries of a wrong
// family or length. It records each call it gets, one line each, and answers from a thread of
// its own until dropped.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "resolved/resolved.hpp"

namespace qv::resolved::testing {

class FakeResolve1 {
public:
    // Mirrors one (iiay) struct on the wire; nothing checks that `bytes` has the length `family`
    // calls for.
    struct Entry {
        int index;
        int family;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Entry> dns;       // the `DNS` property
    std::vector<Entry> fallback;  // `FallbackDNS`
    std::string refuse;           // a method answered with AccessDenied
    bool ok = false;

    explicit FakeResolve1(const std::string& address, std::vector<Entry> dns_entries = {},
                          std::string refused = {})
        : dns(std::move(dns_entries)), refuse(std::move(refused)) {
        // Being a bus client has to be set before the start: it makes sd-bus say hello to the
        // daemon, without which no name can be requested. An early return still leaves a complete
        // object, so the destructor releases the connection.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        // Added before the name is requested, so the object is there once callers can find the
        // service.
        if (sd_bus_add_object_vtable(bus_, nullptr, kPath.data(), kManager.data(), vtable(), this) < 0)
            return;
        // The name of a stand-in just dropped may still be held while the bus notices.
        for (int tries = 0; sd_bus_request_name(bus_, kService.data(), 0) < 0; ++tries) {
            // Gives up after 100 sleeps of 20 ms, about two seconds.
            if (tries == 100) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok = true;
        // From here until the join only this thread touches `bus_`, as an sd-bus connection must
        // not be used by two threads at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                // A positive result means work was done and more may be queued, so it loops at
                // once. Zero means idle: it waits at most 50,000 µs, so an idle thread sees
                // `stop_` within about 50 ms.
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeResolve1() {
        stop_ = true;
        // Joined before the connection is released, because the thread still uses it. It is not
        // joinable if the constructor returned early.
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    FakeResolve1(const FakeResolve1&) = delete;
    FakeResolve1& operator=(const FakeResolve1&) = delete;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Serves all three methods. Reads must follow each signature's order, and the index comes
    // first in each.
    static int method(sd_bus_message* m, void* self_ptr, sd_bus_error* error) {
        auto* self = static_cast<FakeResolve1*>(self_ptr);
        const std::string member = sd_bus_message_get_member(m);
        std::int32_t index = 0;
        sd_bus_message_read(m, "i", &index);
        std::string line = fmt::format("{} {}", member, index);
        if (member == "SetLinkDNS") {
            sd_bus_message_enter_container(m, 'a', "(iay)");
            // Returns 0 at the end of the array, which ends the loop; each struct has to be exited
            // before the next can be entered.
            while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
                std::int32_t family = 0;
                const void* data = nullptr;
                std::size_t size = 0;
                sd_bus_message_read(m, "i", &family);
                sd_bus_message_read_array(m, 'y', &data, &size);
                sd_bus_message_exit_container(m);
                std::string hex;
                for (std::size_t i = 0; i < size; ++i)
                    hex += fmt::format("{:02x}", static_cast<const std::uint8_t*>(data)[i]);
                line += fmt::format(" ({} {})", family, hex);
            }
        } else if (member == "SetLinkDomains") {
            sd_bus_message_enter_container(m, 'a', "(sb)");
            const char* domain = nullptr;
            // An int, not a bool, because sd-bus stores a 'b' value as an int.
            int routing = 0;
            while (sd_bus_message_read(m, "(sb)", &domain, &routing) > 0)
                line += fmt::format(" ({} {})", domain, routing ? "true" : "false");
        } else {
            int on = 0;
            sd_bus_message_read(m, "b", &on);
            line += on ? " true" : " false";
        }
        {
            // Recorded before the reply goes out, so a client that has its answer finds the line
            // in `calls()`.
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(line);
        }
        // The error setter returns a negative code, which makes sd-bus send the error as the
        // reply.
        if (member == self->refuse)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
        return sd_bus_reply_method_return(m, "");
    }
    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                        void* self_ptr, sd_bus_error*) {
        auto* self = static_cast<FakeResolve1*>(self_ptr);
        const auto& entries = std::string_view(name) == "DNS" ? self->dns : self->fallback;
        // Once a step fails, `r` stays negative and the rest are skipped. With no entries the
        // array is still opened and closed, giving a valid empty value.
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        for (const Entry& e : entries) {
            if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
            if (r >= 0) r = sd_bus_message_append(reply, "ii", e.index, e.family);
            if (r >= 0) r = sd_bus_message_append_array(reply, 'y', e.bytes.data(), e.bytes.size());
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }
    static const sd_bus_vtable* vtable() {
        // Static because sd-bus keeps the pointer instead of copying the table. The unprivileged
        // flag lets calls from a non-root test process reach `method`.
        static const sd_bus_vtable v[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", method, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", method, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", method, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("DNS", "a(iiay)", property, 0, 0),
            SD_BUS_PROPERTY("FallbackDNS", "a(iiay)", property, 0, 0),
            SD_BUS_VTABLE_END,
        };
        return v;
    }

    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards `calls_`, which the bus thread appends to while a test reads it; mutable so the const
    // `calls()` can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace qv::resolved::testing
