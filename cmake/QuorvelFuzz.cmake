# The fuzz targets' two builds, shared by every fuzz/ folder.
#
# quorvel_libfuzzer(NAME SOURCES … [INCLUDES …] [LIBS …]): the libFuzzer program, for a fuzz/
# folder configured on its own with Clang (scripts/fuzz does this), built with AddressSanitizer
# and UndefinedBehaviorSanitizer; any error in the target fails the build.
#
# quorvel_fuzz_replay(NAME SOURCES … [INCLUDES …] [LIBS …] CORPUS dir): inside the project's
# build, a program that runs the target once on every seed in CORPUS, as the CTest NAME (label
# unit), so the ordinary and sanitizer builds check the seeds.
function(quorvel_libfuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;INCLUDES;LIBS")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "libFuzzer needs Clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_executable(${name} ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wpedantic -Werror ${sanitizers})
  target_link_options(${name} PRIVATE ${sanitizers})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
endfunction()

function(quorvel_fuzz_replay name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORPUS" "SOURCES;INCLUDES;LIBS")
  add_executable(${name} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} quorvel_options)
  add_test(NAME ${name} COMMAND ${name} ${arg_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
