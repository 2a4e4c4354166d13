# cmake -DRULES=<file> -DSTAMP=<file> -P check_layers.cmake
# Fails when a file of a library includes a header of a library it may not
# see (cmake/module.cmake gives the graph); touches STAMP otherwise.
cmake_minimum_required(VERSION 3.25)
include(${RULES})
set(bad "")
foreach(kind LIB TEST)
  foreach(f IN LISTS ${kind}_FILES)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z0-9_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_]+)/.*$" "\\1" dir "${line}")
      if(dir IN_LIST MODULES AND NOT dir IN_LIST ${kind}_ALLOWED)
        list(APPEND bad "  ${f}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "${MODULE} reaches a library it may not see "
                      "(util -> protocol -> store -> (cli, server) -> web -> app):\n${text}")
endif()
file(TOUCH ${STAMP})
