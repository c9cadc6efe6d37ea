# Compiles small probe files with the compile line of one of quorvel-vision's own sources, read
# from the build's compile_commands.json with the source swapped for the probe. The probe of the
# allowed headers must compile (so the line itself is sound), and a probe of each refused header
# must stop because the header is not found: that is the include path refusing it, not a grep.
#   cmake -DCOMPILE_COMMANDS=<file> -DSOURCE=<absolute path> -DALLOWED=<h1,h2> -DREFUSED=<h1,h2>
#         -DWORK=<folder> -P layer_rule.cmake
cmake_minimum_required(VERSION 3.25)

# CMake writes one object per source, opening "{" and closing "}" on lines of their own.
file(READ "${COMPILE_COMMANDS}" commands)
string(FIND "${commands}" "\"file\": \"${SOURCE}\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no compile line for ${SOURCE} in ${COMPILE_COMMANDS}")
endif()
string(SUBSTRING "${commands}" 0 ${at} before)
string(FIND "${before}" "\n{" start REVERSE)
string(SUBSTRING "${commands}" ${start} -1 rest)
string(FIND "${rest}" "\n}" length)
math(EXPR length "${length} + 2")
string(SUBSTRING "${rest}" 0 ${length} entry)
string(JSON command GET "${entry}" command)
string(JSON directory GET "${entry}" directory)
separate_arguments(line UNIX_COMMAND "${command}")
file(MAKE_DIRECTORY "${WORK}")

# Sets result and output to how the compile line ends on a probe holding `text`. What the line
# writes (object, dependency file) goes to the probe's folder, never over the real source's.
function(compile_probe name text)
  set(probe "${WORK}/${name}.cpp")
  file(WRITE "${probe}" "${text}")
  set(probe_line "")
  set(previous "")
  foreach(arg IN LISTS line)
    if(previous STREQUAL "-MF")
      set(arg "${WORK}/${name}.d")
    elseif(previous MATCHES "^-(o|MT|MQ)$")
      set(arg "${WORK}/${name}.o")
    elseif(arg STREQUAL SOURCE)
      set(arg "${probe}")
    endif()
    list(APPEND probe_line "${arg}")
    set(previous "${arg}")
  endforeach()
  execute_process(COMMAND ${probe_line} WORKING_DIRECTORY "${directory}" RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  set(result "${code}" PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(faults "")
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" refused "${REFUSED}")

set(text "")
foreach(header IN LISTS allowed)
  string(APPEND text "#include \"${header}\"\n")
endforeach()
compile_probe(allowed "${text}")
if(result EQUAL 0)
  message(STATUS "compiles: ${allowed}")
else()
  string(APPEND faults "the allowed headers ${allowed} do not compile:\n${output}\n")
endif()

foreach(header IN LISTS refused)
  string(MAKE_C_IDENTIFIER "${header}" name)
  compile_probe(${name} "#include \"${header}\"\n")
  string(FIND "${output}" "${header}: No such file or directory" gcc_missing)
  string(FIND "${output}" "'${header}' file not found" clang_missing)
  if(result EQUAL 0)
    string(APPEND faults "${header} is on the include path\n")
  elseif(gcc_missing EQUAL -1 AND clang_missing EQUAL -1)
    string(APPEND faults "the probe of ${header} failed for another reason than a missing header:\n${output}\n")
  else()
    message(STATUS "refused: ${header}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "with the compile line of ${SOURCE}:\n${faults}")
endif()
