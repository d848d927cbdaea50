# The BLAKE3 C library, built from the sources Debian ships with librust-blake3-dev.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT _blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh (librust-blake3-dev)")
endif()
list(SORT _blake3_dirs)
list(GET _blake3_dirs -1 BLAKE3_C_DIR)
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")

set(_b3 ${BLAKE3_C_DIR})
add_library(blake3 STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
# blake3.h and the internal blake3_impl.h (compress_in_place, compress_xof, hash_many).
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(blake3 PROPERTIES C_STANDARD 99 LINKER_LANGUAGE C)
