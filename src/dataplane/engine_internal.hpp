#pragma once
// What the engine's own source files share (engine.cpp, outbound.cpp, inbound.cpp,
// delivery.cpp): their log targets and a few helpers. Nothing outside the engine includes it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dataplane/engine.hpp"

namespace qv::dataplane::engine_detail {

inline constexpr std::string_view outbound_target = "quorvanet_dataplane::engine::outbound";
inline constexpr std::string_view inbound_target = "quorvanet_dataplane::engine::inbound";
inline constexpr std::string_view lifecycle_target = "quorvanet_dataplane::engine::lifecycle";

// The slots hold their connections as plain links; the engine made every one a DataLink.
inline DataLink& data_link(const LinkHandle& h) { return static_cast<DataLink&>(*h); }

inline std::string optional_text(const std::optional<std::size_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

inline std::string seconds_text(std::chrono::seconds s) { return fmt::format("{}s", s.count()); }

}  // namespace qv::dataplane::engine_detail
