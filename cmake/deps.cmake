# Every dependency is a Debian package (scripts/bootstrap installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tomlplusplus REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
add_library(dep::sodium ALIAS PkgConfig::sodium)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
add_library(dep::ngtcp2 ALIAS PkgConfig::ngtcp2)
pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET gnutls)
add_library(dep::gnutls ALIAS PkgConfig::gnutls)
pkg_check_modules(mnl REQUIRED IMPORTED_TARGET libmnl)
add_library(dep::mnl ALIAS PkgConfig::mnl)
pkg_check_modules(systemd REQUIRED IMPORTED_TARGET libsystemd)
add_library(dep::systemd ALIAS PkgConfig::systemd)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
add_library(dep::curl ALIAS PkgConfig::curl)
pkg_check_modules(ldns REQUIRED IMPORTED_TARGET ldns)
add_library(dep::ldns ALIAS PkgConfig::ldns)

# Standalone Asio, compiled once (src/base/asio_impl.cpp) instead of in every unit.
add_library(qv_asio_headers INTERFACE)
target_compile_definitions(qv_asio_headers INTERFACE ASIO_STANDALONE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED)
# Asio chooses between aligned_alloc/free and plain operator new/delete by whether the standard
# library's configuration was read before its own: a unit that includes Asio first would free with
# operator delete what the others allocated with aligned_alloc. Set the choice for every unit.
target_compile_definitions(qv_asio_headers INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(qv_asio_headers INTERFACE Threads::Threads)
# g++ 12 pairs the operator delete of Asio's coroutine frames (its own recycling allocator) with
# the global operator new and warns at every co_spawn; the pairing is Asio's and is sound.
target_compile_options(qv_asio_headers INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
add_library(dep::asio ALIAS qv_asio_headers)

# BLAKE3: the reference C sources that librust-blake3-dev ships, with their x86-64 assembly.
file(GLOB blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT blake3_dirs)
list(POP_BACK blake3_dirs BLAKE3_DIR)
if(NOT BLAKE3_DIR OR NOT EXISTS ${BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/bootstrap)")
endif()
add_library(qv_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(qv_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(qv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(dep::blake3 ALIAS qv_blake3)
