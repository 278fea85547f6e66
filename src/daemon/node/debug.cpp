#include "daemon/node/debug.hpp"

namespace qv::daemon::debug {

Form form(const AccessState& s, Layout layout) {
    const ipc::debug::Writer w(layout);
    if (const auto* up = std::get_if<AccessUp>(&s)) {
        // The engine shows its counters only, as the engine's own form does.
        const Form engine =
            up->engine ? ipc::debug::engine(Form{up->engine->stats_text()}, layout) : w.none();
        return w.tuple("Up", {w.record("Up", {{"engine", engine}})});
    }
    if (const auto* failed = std::get_if<AccessFailed>(&s))
        return w.tuple("Failed", {ipc::debug::value(failed->text)});
    return Form{std::holds_alternative<AccessStopped>(s) ? "Stopped" : "Down"};
}

}  // namespace qv::daemon::debug
