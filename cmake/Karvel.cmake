# Shared build settings of every target of the project.

add_compile_options(-Wall -Wextra -Wpedantic)
if(KARVEL_WERROR)
  add_compile_options(-Werror)
endif()

# Sanitizer builds are for finding faults, not for shipping: -Og keeps the
# code close to its source, and line tables are all a report needs to name
# the file and line. Full optimisation and debug information would take about
# three times as long to compile, for no better report.
if(NOT KARVEL_SANITIZE STREQUAL "")
  add_compile_options(-Og -g1)
endif()

if(KARVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Tests that take every file descriptor away skip themselves: the
  # undefined-behaviour checker needs a free descriptor to check a dynamic
  # type and reports a valid object as invalid without one.
  add_compile_definitions(KARVEL_UBSAN=1)
elseif(KARVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KARVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KARVEL_SANITIZE must be '', 'address' or 'thread'")
endif()

# Asio and Beast are compiled once, in karvel_asio, instead of in every
# translation unit that includes them.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

# karvel_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest binary, registered with CTest test by test. The label
# native-only keeps a binary's tests out of the run under user-mode emulation
# (tests that start the built programs as processes of their own). Tests find
# the build through KARVEL_BUILD_DIR (one variable: a list would split the
# property list of the discovered tests).
function(karvel_add_gtest name)
  if(NOT KARVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} karvel_test_support GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES
      ENVIRONMENT "KARVEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
      LABELS "${labels}")
endfunction()

# karvel_add_fuzzer(<name> SOURCES <files...> [INCLUDES <dirs...>] [LIBS <targets...>])
# One libFuzzer target (clang only), built when KARVEL_FUZZ is on. The code
# under test is listed among its sources, so it carries the coverage and
# sanitizer instrumentation; nothing else of the build is affected.
function(karvel_add_fuzzer name)
  if(NOT KARVEL_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "KARVEL_FUZZ needs clang (CXX=clang++); ${name} is not built")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
