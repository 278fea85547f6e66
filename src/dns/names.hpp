#pragma once
// Record types and classes by the names the codec gives them, for debug forms and logs.

#include <cstdint>
#include <string>

namespace qv::dns {

// "A", "AAAA", "TXT"; a type without a name as "TYPE65280".
std::string rr_type_name(std::uint16_t type);
// "IN", "CH"; one without a name as "CLASS300".
std::string rr_class_name(std::uint16_t klass);

}  // namespace qv::dns
