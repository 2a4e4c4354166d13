# tolvo_module(NAME DEPS dep... [TEST_DEPS dep...] [PRECOMPILE header...])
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

# Precompiled headers: what most files of every library include, the
# Boost.Asio headers for the libraries built on the HTTP engine (PRECOMPILE),
# and GoogleTest for the test binaries. Parsing them again for every file
# was the larger part of a build from scratch. Each target compiles its own
# (the libraries and their tests differ in flags and definitions); a file
# sees no more than what it would see through its own includes, so a missing
# #include still shows in the build with TOLVO_PCH=OFF.
option(TOLVO_PCH "Precompile the headers most files include" ON)
set(TOLVO_PCH_COMMON
    <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <variant>
    <vector> <fmt/format.h>)
set(TOLVO_PCH_ASIO
    <boost/asio/any_completion_handler.hpp> <boost/asio/any_io_executor.hpp>
    <boost/asio/associated_executor.hpp> <boost/asio/async_result.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp>)
set(TOLVO_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)

# Unity builds: a library's files, and its tests', compiled a few at a time
# as one translation unit, so that the templates they share (GoogleTest's,
# fmt's, the standard library's) are instantiated, instrumented and given
# debug information once per batch instead of once per file: in a sanitizer
# build from scratch that is most of the work. Files whose namespace-scope
# names (helpers and constants in anonymous namespaces, macros) could clash
# go into different batches: tolvo_unity_groups reads each file's lines that
# start in the first column (this code does not indent namespace contents)
# and takes the name each declares. A clash it misses shows as a
# redefinition error naming both files: give one of the two a distinct name.
option(TOLVO_UNITY "Compile the files of each library and test binary in batches" OFF)
set(TOLVO_UNITY_BATCH 8 CACHE STRING "Most files in one unity batch")

# The names a line at the first column declares, roughly: a name too many
# only keeps two files apart.
function(tolvo_line_name line out)
  set(name "")
  if(line MATCHES "^#[ \t]*define[ \t]+([A-Za-z_0-9]+)")
    set(name ${CMAKE_MATCH_1})
  elseif(line MATCHES "^(#|}|namespace|using namespace|template|extern \"C|(TYPED_)?TEST(_F|_P)?\\()")
    # nothing declared here, or a test (their names are unique per binary)
  elseif(line MATCHES "^[A-Z][A-Z_0-9]*\\([ \t]*([A-Za-z_0-9]+)")
    # A macro that declares what it is given first (MATCHER_P...).
    set(name ${CMAKE_MATCH_1})
  elseif(line MATCHES "^(struct|class|enum class|enum struct|enum|union)[ \t]+([A-Za-z_0-9]+)")
    set(name ${CMAKE_MATCH_2})
  elseif(line MATCHES "^using[ \t]+([A-Za-z_0-9]+)[ \t]*=")
    set(name ${CMAKE_MATCH_1})
  elseif(line MATCHES "([A-Za-z_][A-Za-z_0-9]*)[ \t]*[[(={]")
    set(name ${CMAKE_MATCH_1})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# A file's names that another file of its batch could clash with: those it
# declares in an anonymous namespace or as static (own), and all it declares
# at namespace scope (all). Namespaces close with "}  // namespace".
function(tolvo_file_names file own_out all_out)
  file(STRINGS ${file} lines REGEX "^[A-Za-z_#}]")
  set(own "")
  set(all "")
  set(depth 0)       # namespaces open
  set(anonymous 0)   # depth at which an anonymous one opened, 0 for none
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace[ \t]*{")
      math(EXPR depth "${depth} + 1")
      if(anonymous EQUAL 0)
        set(anonymous ${depth})
      endif()
      continue()
    elseif(line MATCHES "^namespace[^{]*{")
      math(EXPR depth "${depth} + 1")
      continue()
    elseif(line MATCHES "^}[ \t]*//[ \t]*namespace")
      if(depth EQUAL anonymous)
        set(anonymous 0)
      endif()
      if(depth GREATER 0)
        math(EXPR depth "${depth} - 1")
      endif()
      continue()
    endif()
    tolvo_line_name("${line}" name)
    if(name STREQUAL "")
      continue()
    endif()
    list(APPEND all ${name})
    if(NOT anonymous EQUAL 0 OR line MATCHES "^(static|#)")
      list(APPEND own ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES own)
  list(REMOVE_DUPLICATES all)
  set(${own_out} ${own} PARENT_SCOPE)
  set(${all_out} ${all} PARENT_SCOPE)
endfunction()

# Whether the two lists share an element.
function(tolvo_lists_meet a b out)
  foreach(x IN LISTS a)
    if(x IN_LIST b)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Puts the target's .cc files into unity batches of at most TOLVO_UNITY_BATCH
# files. Two files share a batch only when neither's own names meet the
# other's names; a file whose own names meet a name that one of our headers
# declares is built alone, as another file's #include of that header could
# come first in its batch.
function(tolvo_unity_groups target sources)
  get_property(header_names GLOBAL PROPERTY TOLVO_HEADER_NAMES)
  get_property(header_names_set GLOBAL PROPERTY TOLVO_HEADER_NAMES_SET)
  if(NOT header_names_set)
    file(GLOB headers ${PROJECT_SOURCE_DIR}/src/*/*.h)
    set(header_names "")
    foreach(h IN LISTS headers)
      tolvo_file_names(${h} unused names)
      list(APPEND header_names ${names})
    endforeach()
    list(REMOVE_DUPLICATES header_names)
    set_property(GLOBAL PROPERTY TOLVO_HEADER_NAMES ${header_names})
    set_property(GLOBAL PROPERTY TOLVO_HEADER_NAMES_SET TRUE)
  endif()
  set(count 0)
  foreach(src IN LISTS sources)
    tolvo_file_names(${src} own all)
    tolvo_lists_meet("${own}" "${header_names}" alone)
    if(alone)
      continue()
    endif()
    set(chosen "")
    foreach(g RANGE ${count})
      if(g EQUAL count)
        break()
      endif()
      if(group_size_${g} GREATER_EQUAL TOLVO_UNITY_BATCH)
        continue()
      endif()
      tolvo_lists_meet("${own}" "${group_all_${g}}" clash)
      if(NOT clash)
        tolvo_lists_meet("${group_own_${g}}" "${all}" clash)
      endif()
      if(NOT clash)
        set(chosen ${g})
        break()
      endif()
    endforeach()
    if(chosen STREQUAL "")
      set(chosen ${count})
      math(EXPR count "${count} + 1")
      set(group_size_${chosen} 0)
      set(group_own_${chosen} "")
      set(group_all_${chosen} "")
    endif()
    math(EXPR group_size_${chosen} "${group_size_${chosen}} + 1")
    list(APPEND group_own_${chosen} ${own})
    list(APPEND group_all_${chosen} ${all})
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${target}_${chosen}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every file is an #include, and g++ takes a type from an
  # included file that a coroutine frame or lambda holds for one declared in
  # a header, which it warns about; each file is still its own file.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

function(tolvo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PRECOMPILE" ${ARGN})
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
  if(TOLVO_UNITY)
    tolvo_unity_groups(${name} "${lib_sources}")
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TOLVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(TOLVO_PCH)
    target_precompile_headers(${name} PRIVATE ${TOLVO_PCH_COMMON} ${ARG_PRECOMPILE})
    # Lets ccache fall back to preprocessing a file that uses one.
    target_compile_options(${name} PRIVATE -fpch-preprocess)
  endif()
  if(TOLVO_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    if(TOLVO_UNITY)
      tolvo_unity_groups(${name}_test "${test_sources}")
    endif()
    target_compile_options(${name}_test PRIVATE ${TOLVO_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(TOLVO_PCH)
      target_precompile_headers(${name}_test PRIVATE
        ${TOLVO_PCH_COMMON} ${ARG_PRECOMPILE} ${TOLVO_PCH_TESTS})
      target_compile_options(${name}_test PRIVATE -fpch-preprocess)
    endif()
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
