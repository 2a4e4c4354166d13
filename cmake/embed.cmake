# tolvo_embed(TARGET target OUTPUT file.cc NAMESPACE ns HEADER dir/name.h FILES file...)
# Generates OUTPUT, a C++ source that holds each file's bytes as a
# `constexpr std::string_view` named after the file ("app.js" -> app_js),
# and every file by its name in `files`, a span of `File` (name, bytes) in
# the order given; and adds it to target. HEADER declares `File` and
# `files` in ns (and whichever of the per-file names its users need); the
# source includes it, so that the two are checked against each other.
# Regenerated whenever a file changes, so what the program serves is always
# the file in the source tree, byte for byte.
function(tolvo_embed)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;NAMESPACE;HEADER" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ARG_OUTPUT} -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${ARG_HEADER}
            "-DFILES=${ARG_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${ARG_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${ARG_FILES}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${ARG_OUTPUT})
endfunction()
