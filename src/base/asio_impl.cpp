// The one translation unit that compiles Asio (ASIO_SEPARATE_COMPILATION). It reads Asio before
// any standard header, so the allocator choice must come from the build, as for every other unit.
#include <asio/impl/src.hpp>

#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio must use aligned_alloc in every unit: build with the qv asio target's definitions"
#endif
