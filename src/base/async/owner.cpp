/*
 * Looks inside the type-erased executor for each concrete kind known here and asks the one found
 * whether this thread is running it; the first kind that matches decides.
 */
#include "base/async/owner.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace qv::async {
namespace {

// An executor of type E, or of E with outstanding work tracked, as any_io_executor keeps either.
template <class E>
const E* as(const asio::any_io_executor& ex) {
    return ex.target<E>();
}

template <class E>
std::optional<bool> runs(const asio::any_io_executor& ex) {
    if (const auto* e = as<E>(ex)) return e->running_in_this_thread();
    using Tracked =
        std::decay_t<decltype(asio::require(std::declval<E>(), asio::execution::outstanding_work.tracked))>;
    // Requiring tracked work gives another static type, and target() matches exact types only, so
    // this form needs its own lookup.
    if (const auto* e = as<Tracked>(ex)) return e->running_in_this_thread();
    // Unlike false, which comes from a recognised executor, an empty result lets the caller try
    // the next kind.
    return std::nullopt;
}

}  // namespace

bool running_in_this_thread(const asio::any_io_executor& ex) {
    if (!ex) return true;
    if (auto r = runs<asio::io_context::executor_type>(ex)) return *r;
    if (auto r = runs<asio::thread_pool::executor_type>(ex)) return *r;
    if (const auto* s = as<asio::strand<asio::io_context::executor_type>>(ex))
        return s->running_in_this_thread();
    if (const auto* s = as<asio::strand<asio::any_io_executor>>(ex)) return s->running_in_this_thread();
    return true;
}

}  // namespace qv::async
