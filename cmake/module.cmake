# tolvo_module(NAME DEPS dep... [TEST_DEPS dep...])
# One static library per subsystem from the directory's *.cc files, and one
# test binary from its *_test.cc files. New files are picked up at the next
# build without touching this file.
#
# The libraries form one graph, lowest first:
#   util -> protocol -> store -> (cli, server) -> web -> app
# A library links and includes only libraries below it (cli and server
# share a rank, so neither sees the other). DEPS are checked here, at
# configure time; the #include lines of every file are checked at build
# time (tolvo_layer_checks), so a target that reaches upward fails to build.
# TEST_DEPS are for the test binary only and may reach upward (a test of the
# server may run the whole application).
set(TOLVO_LAYERS util=0 protocol=1 store=2 cli=3 server=3 web=4 app=5)

function(tolvo_layer_rank name out)
  set(rank "")
  foreach(entry IN LISTS TOLVO_LAYERS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(rank ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${rank}" PARENT_SCOPE)
endfunction()

function(tolvo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  tolvo_layer_rank(${name} rank)
  if(rank STREQUAL "")
    message(FATAL_ERROR "library ${name} has no place in the library graph (TOLVO_LAYERS in cmake/module.cmake)")
  endif()
  set(own_deps "")
  foreach(dep IN LISTS ARG_DEPS)
    tolvo_layer_rank(${dep} dep_rank)
    if(dep_rank STREQUAL "")
      continue()  # not one of ours
    endif()
    if(NOT dep_rank LESS rank)
      message(FATAL_ERROR "library ${name} may not depend on ${dep}: the library graph is "
                          "util -> protocol -> store -> (cli, server) -> web -> app")
    endif()
    list(APPEND own_deps ${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TOLVO_MODULES ${name})
  set_property(GLOBAL PROPERTY TOLVO_DEPS_${name} ${own_deps})
  set_property(GLOBAL PROPERTY TOLVO_TEST_DEPS_${name} ${ARG_TEST_DEPS})
  set_property(GLOBAL PROPERTY TOLVO_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(NOT lib_sources)
    # A module that has no sources yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TOLVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(TOLVO_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_compile_options(${name}_test PRIVATE ${TOLVO_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Labelled by library, so that a run can pick libraries (ctest -L).
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${name})
  endif()
endfunction()

# The libraries a library may see: itself and everything below it through
# its DEPS.
function(tolvo_closure name out)
  set(seen ${name})
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo next)
    get_property(deps GLOBAL PROPERTY TOLVO_DEPS_${next})
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Called once every library is declared: a build-time check per library that
# its files include nothing from a library it may not see. Library files may
# see what the library links; test files (*_test.cc, *_testing.h) may also
# see their TEST_DEPS and what those link.
function(tolvo_layer_checks)
  get_property(modules GLOBAL PROPERTY TOLVO_MODULES)
  foreach(name IN LISTS modules)
    get_property(dir GLOBAL PROPERTY TOLVO_DIR_${name})
    get_property(test_deps GLOBAL PROPERTY TOLVO_TEST_DEPS_${name})
    tolvo_closure(${name} lib_allowed)
    set(test_allowed ${lib_allowed})
    foreach(dep IN LISTS test_deps)
      tolvo_layer_rank(${dep} dep_rank)
      if(NOT dep_rank STREQUAL "")
        tolvo_closure(${dep} more)
        list(APPEND test_allowed ${more})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES test_allowed)
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.h)
    set(lib_files "")
    set(test_files "")
    foreach(f IN LISTS files)
      if(f MATCHES "(_test\\.cc|_testing\\.h)$")
        list(APPEND test_files ${f})
      else()
        list(APPEND lib_files ${f})
      endif()
    endforeach()
    set(rules ${CMAKE_BINARY_DIR}/layers/${name}.cmake)
    set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.stamp)
    file(CONFIGURE OUTPUT ${rules} CONTENT
"set(MODULE ${name})
set(MODULES ${modules})
set(LIB_ALLOWED ${lib_allowed})
set(TEST_ALLOWED ${test_allowed})
set(LIB_FILES \"${lib_files}\")
set(TEST_FILES \"${test_files}\")
")
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DRULES=${rules} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
      DEPENDS ${files} ${rules} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
      COMMENT "Checking what ${name} includes"
      VERBATIM)
    add_custom_target(${name}_layers DEPENDS ${stamp})
    add_dependencies(${name} ${name}_layers)
    if(TARGET ${name}_test)
      add_dependencies(${name}_test ${name}_layers)
    endif()
  endforeach()
endfunction()
