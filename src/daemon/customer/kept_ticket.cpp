/*
 * Turns the kept ticket's record into TOML text and back, and replaces the file with it. The text
 * is formatted by hand, which fixes the comment line and the order of the keys, and its strings go
 * through one escaping function so that the parser reads them back. Reading is strict: the first
 * fault found is returned as an error and no partial record comes out.
 */
#include "daemon/customer/kept_ticket.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/file.hpp"

namespace qv::daemon::customer {
namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
        // below, so UTF-8 text would be escaped byte by byte.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
    out += '"';
    return out;
}

// The last second since the epoch that a wall-clock time of this system can hold.
constexpr std::uint64_t kLastSecond = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count());

}  // namespace

std::string kept_ticket_text(const KeptTicket& kept) {
    std::string ids;
    for (std::size_t i = 0; i < kept.in_place_of.size(); ++i) {
        if (i) ids += ", ";
        ids += toml_string(kept.in_place_of[i]);
    }
    return fmt::format("{}\nticket = {}\nfetched = {}\nregistrar = {}\nin_place_of = [{}]\n",
                       kKeptTicketComment, toml_string(kept.ticket), kept.fetched,
                       toml_string(kept.registrar), ids);
}

Result<KeptTicket> kept_ticket_parse(std::string_view text) {
    toml::table doc;
    try {
        // A repeated key ends here too: TOML forbids it, so the parser throws.
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail("not TOML: {}", e.description());
    }
    static constexpr std::string_view kKeys[] = {"ticket", "fetched", "registrar", "in_place_of"};
    for (const auto& [key, value] : doc) {
        (void)value;
        // Runs before the needed keys are looked up, so a misspelt key is reported by its name and
        // not as a missing one.
        if (std::find(std::begin(kKeys), std::end(kKeys), key.str()) == std::end(kKeys))
            return fail("unknown key `{}`", key.str());
    }
    KeptTicket kept;
    const auto* ticket = doc.get_as<std::string>("ticket");
    if (!ticket) return fail("`ticket`: a string is needed");
    kept.ticket = ticket->get();
    // A missing key and a value of another type both give null, so 1.5 or "12" is refused. The
    // sign is tested before the cast, which would turn -1 into 18446744073709551615.
    const auto* fetched = doc.get_as<std::int64_t>("fetched");
    if (!fetched || fetched->get() < 0) return fail("`fetched`: seconds since the Unix epoch are needed");
    kept.fetched = static_cast<std::uint64_t>(fetched->get());
    // Keeps a later conversion to a system_clock time from overflowing. With a 64-bit clock of
    // nanoseconds the bound is 9223372036.
    if (kept.fetched > kLastSecond)
        return fail("`fetched` = {} lies past the last time this system can hold", kept.fetched);
    const auto* registrar = doc.get_as<std::string>("registrar");
    if (!registrar) return fail("`registrar`: a string is needed");
    kept.registrar = registrar->get();
    // The key must be there, but an empty array is accepted and gives an empty list.
    const auto* ids = doc.get_as<toml::array>("in_place_of");
    if (!ids) return fail("`in_place_of`: an array of strings is needed");
    for (const auto& id : *ids) {
        const auto* s = id.as_string();
        if (!s) return fail("`in_place_of`: an array of strings is needed");
        kept.in_place_of.push_back(s->get());
    }
    return kept;
}

std::filesystem::path kept_ticket_partial(const std::filesystem::path& path) {
    auto p = path;
    // Only the extension changes, so the temporary file lies in the same folder, as an atomic
    // rename needs.
    p.replace_extension("partial");
    return p;
}

Status kept_ticket_write(const std::filesystem::path& path, const KeptTicket& kept) {
    const std::string text = kept_ticket_text(kept);
    return write_file_atomic(path, as_bytes(text), 0644, kept_ticket_partial(path));
}

}  // namespace qv::daemon::customer
