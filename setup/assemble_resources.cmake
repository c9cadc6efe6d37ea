# Assembles QuorvelSetup's resources folder: runtime/bin/node, the installer backend under
# runtime/, and BUILD_ID.txt naming this combination of the two.
# Inputs: NODE (a Node.js binary; empty: the pinned npm package via scripts/fetch-node-runtime),
# BACKEND (the backend folder, holding packages/installer/...), OUT (the resources folder),
# FETCH (the fetch script), VERSION.
if(NODE STREQUAL "")
  execute_process(COMMAND ${FETCH} OUTPUT_VARIABLE NODE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE fetched)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "Could not fetch the Node.js runtime to bundle (scripts/fetch-node-runtime)")
  endif()
endif()
if(NOT EXISTS "${NODE}")
  message(FATAL_ERROR "No Node.js binary at ${NODE}")
endif()

set(staging "${OUT}.new")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}/runtime/bin")
file(COPY "${NODE}" DESTINATION "${staging}/runtime/bin" FILE_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
get_filename_component(node_name "${NODE}" NAME)
if(NOT node_name STREQUAL "node")
  file(RENAME "${staging}/runtime/bin/${node_name}" "${staging}/runtime/bin/node")
endif()
file(COPY "${BACKEND}/" DESTINATION "${staging}/runtime")

file(SHA256 "${NODE}" node_hash)
file(GLOB_RECURSE backend_files "${BACKEND}/*")
list(SORT backend_files)
set(combined "${node_hash}")
foreach(f ${backend_files})
  file(SHA256 "${f}" h)
  string(APPEND combined "${h}")
endforeach()
string(SHA256 build_hash "${combined}")
string(SUBSTRING "${build_hash}" 0 12 short_hash)
file(WRITE "${staging}/BUILD_ID.txt" "${VERSION}-${short_hash}\n")

file(REMOVE_RECURSE "${OUT}")
file(RENAME "${staging}" "${OUT}")
