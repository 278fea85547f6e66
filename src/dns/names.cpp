/*
 * Turns record type and class numbers into text through ldns, using a numbered form when it
 * returns null, and frees the C string it hands back.
 */
#include "dns/names.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <ldns/ldns.h>

namespace qv::dns {

std::string rr_type_name(std::uint16_t type) {
    char* t = ldns_rr_type2str(static_cast<ldns_rr_type>(type));
    std::string out = t ? t : fmt::format("TYPE{}", type);
    std::free(t);
    return out;
}

std::string rr_class_name(std::uint16_t klass) {
    char* t = ldns_rr_class2str(static_cast<ldns_rr_class>(klass));
    std::string out = t ? t : fmt::format("CLASS{}", klass);
    std::free(t);
    return out;
}

}  // namespace qv::dns
