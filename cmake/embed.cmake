# Embeds a folder tree into the program as a read-only map from path to bytes.
#
# vorn_embed(TARGET lib ROOT dir PREFIX name FUNCTION ns::fn
#            [OVERLAY dir AT subpath])
# makes the static library `lib` whose function `const vorn::launcher::FileTree& ns::fn()`
# holds every file below ROOT as PREFIX/relative-path. With OVERLAY, the files
# below ROOT/AT are left out and those below the OVERLAY folder take their place.
#
# Run as a script (cmake -P) it writes the generated source: -DLIST=manifest
# -DOUT=file.cpp -DFUNCTION=ns::fn, where each manifest line is "path|source file".

# Fails the configuration unless every file of `files` (relative to `dir`)
# lies inside `dir` once its links are followed: the tree is carried in the
# program and served to its page, so a link to a file elsewhere (a key, a
# password file) must never be embedded on a brand folder's say.
function(vorn_embed_check_inside dir files)
  file(REAL_PATH "${dir}" base)
  foreach(f IN LISTS files)
    file(REAL_PATH "${dir}/${f}" real)
    cmake_path(IS_PREFIX base "${real}" NORMALIZE inside)
    if(NOT inside OR real STREQUAL base)
      message(FATAL_ERROR "embedded folder ${dir}: ${f} leads to ${real}, outside the folder")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # -DCHECK=dir: only the check above, for every file below dir.
  if(DEFINED CHECK)
    cmake_policy(SET CMP0009 NEW)  # as in the project: links to folders are not entered
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${CHECK}" "${CHECK}/*")
    vorn_embed_check_inside("${CHECK}" "${files}")
    return()
  endif()
  file(STRINGS "${LIST}" lines)
  set(body "")
  set(entries "")
  set(i 0)
  foreach(line IN LISTS lines)
    string(FIND "${line}" "|" bar)
    string(SUBSTRING "${line}" 0 ${bar} vpath)
    math(EXPR from "${bar} + 1")
    string(SUBSTRING "${line}" ${from} -1 src)
    file(READ "${src}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing zero keeps empty files legal C++ arrays.
    string(APPEND body "const unsigned char f${i}[] = {${bytes}0};\n")
    string(APPEND entries "    {\"${vpath}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
  set(ns "${CMAKE_MATCH_1}")
  set(fn "${CMAKE_MATCH_2}")
  file(WRITE "${OUT}.new" "// Generated from the embedded folder tree; do not edit.
#include \"launcher/embedded.h\"

namespace {
${body}
const vorn::launcher::FileTree::Entry kEntries[] = {
${entries}    {nullptr, {}},
};
}  // namespace

namespace ${ns} {
const vorn::launcher::FileTree& ${fn}() {
  static const auto tree = vorn::launcher::FileTree::fromStatic(kEntries);
  return tree;
}
}  // namespace ${ns}
")
  file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.new")
  return()
endif()

function(vorn_embed)
  cmake_parse_arguments(E "" "TARGET;ROOT;PREFIX;FUNCTION;OVERLAY;AT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${E_ROOT}" "${E_ROOT}/*")
  list(SORT files)
  vorn_embed_check_inside("${E_ROOT}" "${files}")
  set(manifest "")
  set(deps "")
  foreach(f IN LISTS files)
    if(E_OVERLAY AND (f MATCHES "^${E_AT}/"))
      continue()
    endif()
    string(APPEND manifest "${E_PREFIX}/${f}|${E_ROOT}/${f}\n")
    list(APPEND deps "${E_ROOT}/${f}")
  endforeach()
  if(E_OVERLAY)
    file(GLOB_RECURSE extra CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${E_OVERLAY}"
         "${E_OVERLAY}/*")
    list(SORT extra)
    vorn_embed_check_inside("${E_OVERLAY}" "${extra}")
    foreach(f IN LISTS extra)
      string(APPEND manifest "${E_PREFIX}/${E_AT}/${f}|${E_OVERLAY}/${f}\n")
      list(APPEND deps "${E_OVERLAY}/${f}")
    endforeach()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}")
  file(CONFIGURE OUTPUT "${dir}/files.txt" CONTENT "${manifest}" @ONLY)
  add_custom_command(
    OUTPUT "${dir}/files.cpp"
    COMMAND ${CMAKE_COMMAND} -DLIST=${dir}/files.txt -DOUT=${dir}/files.cpp
            -DFUNCTION=${E_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${deps} "${dir}/files.txt" "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding ${E_ROOT} as ${E_PREFIX}/"
    VERBATIM)
  add_library(${E_TARGET} STATIC "${dir}/files.cpp")
  target_link_libraries(${E_TARGET} PUBLIC launcher)
endfunction()
