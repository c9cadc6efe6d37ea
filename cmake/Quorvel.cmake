# Project-wide compile settings and the helper that declares a test binary.

add_library(quorvel_options INTERFACE)
target_compile_options(quorvel_options INTERFACE -Wall -Wextra -Wpedantic)
if(QUORVEL_WERROR)
  target_compile_options(quorvel_options INTERFACE -Werror)
endif()
if(QUORVEL_SANITIZE)
  target_compile_options(quorvel_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorvel_options INTERFACE -fsanitize=address,undefined)
endif()

# quorvel_add_test(NAME n SOURCES s... [LIBS l...] [LABELS unit|media|gui|audio|slow ...]
#                  [TIMEOUT seconds] [PROGRAMS MACRO=target ...] [RUN_SERIAL])
# One GoogleTest binary; every test in it is registered with CTest under the given labels.
# PROGRAMS names the built programs the tests run: each MACRO holds the path of its target's
# file, and the target is built before the tests.
# RUN_SERIAL: its tests run alone, never beside other tests (tests that play audio in real time).
function(quorvel_add_test)
  cmake_parse_arguments(T "RUN_SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PROGRAMS" ${ARGN})
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quorvel_test_support GTest::gmock GTest::gtest_main quorvel_options)
  foreach(program ${T_PROGRAMS})
    string(REPLACE "=" ";" pair "${program}")
    list(GET pair 0 macro)
    list(GET pair 1 target)
    target_compile_definitions(${T_NAME} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${T_NAME} ${target})
  endforeach()
  # Labels are set after discovery from the test list: gtest_discover_tests would split a list
  # value into separate property arguments.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
  set(serial "")
  if(T_RUN_SERIAL)
    set(serial " RUN_SERIAL TRUE")
  endif()
  file(WRITE "${labels_file}"
       "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"${serial})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
