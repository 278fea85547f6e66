# Tests of kernel features this host may lack (VRF first), run inside a qemu VM that boots a stock
# Debian kernel: tests/vm/*_test.cpp make one program, which tests/vm/run starts in the guest, one
# boot for the whole suite. Label "vm"; skipped, saying why, without qemu or such a kernel.
file(GLOB qv_vm_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/vm/*_test.cpp)
if(qv_vm_sources AND QV_BUILD_TESTS)
  # The customers' renewal asks the test registrar, the daemon tests' own.
  add_executable(test_vm_guest ${qv_vm_sources} ${CMAKE_SOURCE_DIR}/tests/daemon/support/registrar.cpp)
  target_link_libraries(test_vm_guest PRIVATE qv::netlink qv::tun qv::daemon dep::gnutls GTest::gmock
                                              GTest::gtest_main)
  target_include_directories(test_vm_guest PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The access routers' tests run daemons in the guest's namespaces, from the build tree (the
  # guest sees the host's root read-only).
  add_dependencies(test_vm_guest quorvanetd quorvanet)
  target_compile_definitions(test_vm_guest PRIVATE QUORVANETD_PATH="$<TARGET_FILE:quorvanetd>")
  add_test(NAME VM.Suite COMMAND bash ${CMAKE_SOURCE_DIR}/tests/vm/run ${CMAKE_BINARY_DIR}/tests/vm
                                 $<TARGET_FILE:test_vm_guest> -- --gtest_filter=-VmClock.*)
  # The clock's tests step the guest's clock: a boot of their own, the clock years back.
  add_test(NAME VM.Clock COMMAND bash ${CMAKE_SOURCE_DIR}/tests/vm/run --rtc-base 2020-01-01T00:00:00
                                 ${CMAKE_BINARY_DIR}/tests/vm-clock $<TARGET_FILE:test_vm_guest>
                                 -- --gtest_filter=VmClock.*)
  # The boot takes seconds; the bound is for a machine loaded by many builds at once.
  set_tests_properties(VM.Suite VM.Clock PROPERTIES LABELS vm SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
