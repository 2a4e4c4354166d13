# BLAKE3 comes from the official C sources that Debian ships inside the Rust
# crate package; we never copy them into this tree.
file(GLOB TOLVO_BLAKE3_CANDIDATES LIST_DIRECTORIES true
     /usr/share/cargo/registry/blake3-*/c)
set(TOLVO_BLAKE3_DIR "")
foreach(dir IN LISTS TOLVO_BLAKE3_CANDIDATES)
  if(EXISTS "${dir}/blake3.h" AND EXISTS "${dir}/blake3_dispatch.c")
    set(TOLVO_BLAKE3_DIR "${dir}")
  endif()
endforeach()
if(NOT TOLVO_BLAKE3_DIR)
  message(FATAL_ERROR
    "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: "
    "install the Debian package librust-blake3-dev (scripts/setup does)")
endif()
message(STATUS "BLAKE3 sources: ${TOLVO_BLAKE3_DIR}")

add_library(blake3 STATIC
  ${TOLVO_BLAKE3_DIR}/blake3.c
  ${TOLVO_BLAKE3_DIR}/blake3_dispatch.c
  ${TOLVO_BLAKE3_DIR}/blake3_portable.c
  ${TOLVO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TOLVO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TOLVO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TOLVO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${TOLVO_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The hash is hot in every chunk path: keep it optimised even in Debug builds,
# and keep the sanitizers out of third-party code.
target_compile_options(blake3 PRIVATE -O3 -fno-sanitize=all)
