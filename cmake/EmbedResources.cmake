# Compiles files into the program as std::string_view constants.
#
#   nbx_embed_resources(<var> NAMESPACE <ns> FILES <name>=<path> ...)
#
# declares `extern const std::string_view <name>;` in <var>.h inside namespace
# <ns> and sets <var>_SOURCES to the generated sources. The bytes are emitted
# as a character array, so no content can break the generated C++.

set(NBX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_one.cmake)

function(nbx_embed_resources var)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/resources)
  set(header ${out_dir}/${var}.h)
  set(decls "")
  set(sources "")
  foreach(entry IN LISTS ARG_FILES)
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$" _ "${entry}")
    set(name ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(NOT name OR NOT path)
      message(FATAL_ERROR "nbx_embed_resources: bad entry '${entry}', expected name=path")
    endif()
    get_filename_component(path "${path}" ABSOLUTE)
    set(source ${out_dir}/${var}_${name}.cc)
    add_custom_command(
      OUTPUT ${source}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${path} -DOUTPUT=${source} -DNAME=${name}
              -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${var}.h -P ${NBX_EMBED_SCRIPT}
      DEPENDS ${path} ${NBX_EMBED_SCRIPT}
      COMMENT "Embedding ${name}"
      VERBATIM)
    string(APPEND decls "extern const std::string_view ${name};\n")
    list(APPEND sources ${source})
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT
"// Generated: files compiled into the program.
#pragma once

#include <string_view>

namespace ${ARG_NAMESPACE} {
${decls}}  // namespace ${ARG_NAMESPACE}
")
  set(${var}_SOURCES ${sources} PARENT_SCOPE)
endfunction()
