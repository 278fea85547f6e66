#pragma once
// Whether the calling thread is running an executor now: what an owner's operations assert at
// their entry, so that work reaching an object from another context fails loudly in tests
// instead of racing.

#include <asio/any_io_executor.hpp>

namespace qv::async {

// True while the calling thread runs a handler of `ex`: an io_context's executor, a strand of
// one, or a thread pool's. True as well for an empty executor and for one of another kind, which
// cannot tell.
bool running_in_this_thread(const asio::any_io_executor& ex);

}  // namespace qv::async
