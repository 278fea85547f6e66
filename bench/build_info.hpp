#pragma once
// What a benchmark was built with, printed before its figures: a figure from an unoptimised or
// sanitized build is not one to compare. bench/CMakeLists.txt defines the two texts.

#include <cstdio>

#ifndef QV_BENCH_BUILD_TYPE
#error "bench/CMakeLists.txt (qv_bench) defines QV_BENCH_BUILD_TYPE and QV_BENCH_FLAGS"
#endif

namespace qv::bench {

inline void print_build_info() {
    std::printf("build: %s; flags: %s\n", QV_BENCH_BUILD_TYPE, QV_BENCH_FLAGS);
    std::fflush(stdout);
}

}  // namespace qv::bench
