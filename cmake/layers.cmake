# One static library per folder of src/. Each library sees only its own headers and those of
# the libraries it links: its include root is a folder of the build tree holding one link,
# <build>/include/<name>/<name> -> src/<name>, so "control/block.hpp" resolves only where
# control is linked. DEPS are linked PUBLIC (the layer's headers use them); BACKENDS PRIVATE: they
# serve the layer's own sources and tests, and their headers and link flags go no higher.
# TEST_DEPS are what the layer's tests use besides.
function(qv_library name)
  cmake_parse_arguments(arg "" "" "DEPS;BACKENDS;TEST_DEPS" ${ARGN})
  set(inc ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${inc})
  if(NOT EXISTS ${inc}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${inc}/${name} SYMBOLIC)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(qv_${name} STATIC ${sources})
    set(scope PUBLIC)
    set(private PRIVATE)
  else()
    add_library(qv_${name} INTERFACE)  # a layer whose first sources are still to come
    set(scope INTERFACE)
    set(private INTERFACE)
  endif()
  add_library(qv::${name} ALIAS qv_${name})
  target_include_directories(qv_${name} ${scope} ${inc})
  target_link_libraries(qv_${name} ${scope} ${arg_DEPS})
  if(arg_BACKENDS)
    target_link_libraries(qv_${name} ${private} ${arg_BACKENDS})
  endif()
  qv_tests(${name} DEPS ${arg_BACKENDS} ${arg_TEST_DEPS})
endfunction()

# Unit tests of one layer: tests/<name>/*_test.cpp in one program, label "unit";
# tests/<name>/*_netns_test.cpp need root and make their own namespaces, label "netns".
function(qv_tests name)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/support/*.cpp)
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_netns_test\\.cpp$")
  set(netns ${all})
  list(FILTER netns INCLUDE REGEX "_netns_test\\.cpp$")
  foreach(kind IN ITEMS unit netns)
    if(${kind})
      set(exe test_${name}_${kind})
      add_executable(${exe} ${${kind}} ${support})
      target_link_libraries(${exe} PRIVATE qv::${name} ${arg_DEPS} GTest::gmock GTest::gtest_main)
      target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_compile_definitions(${exe} PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${kind})
    endif()
  endforeach()
endfunction()

# Checks over the source tree itself (which layer includes what): tests/tree/, label "unit".
function(qv_tree_tests)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tree/*_test.cpp)
  if(sources)
    add_executable(test_tree_unit ${sources})
    target_link_libraries(test_tree_unit PRIVATE GTest::gtest_main)
    target_compile_definitions(test_tree_unit PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(test_tree_unit DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  endif()
endfunction()
