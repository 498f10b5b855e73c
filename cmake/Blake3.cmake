# BLAKE3's C implementation as Debian installs it (inside librust-blake3-dev),
# compiled here into a static library. The sources stay where Debian put them.
file(GLOB BLAKE3_C_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT BLAKE3_C_DIRS ORDER DESCENDING)
list(GET BLAKE3_C_DIRS 0 BLAKE3_C_DIR)
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
set(blake3_srcs
  "${BLAKE3_C_DIR}/blake3.c" "${BLAKE3_C_DIR}/blake3_dispatch.c" "${BLAKE3_C_DIR}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND blake3_srcs
    "${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S" "${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S"
    "${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S" "${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S")
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${blake3_srcs})
target_include_directories(blake3 SYSTEM PUBLIC "${BLAKE3_C_DIR}")
target_compile_definitions(blake3 PRIVATE ${blake3_defs})
set_target_properties(blake3 PROPERTIES C_STANDARD 99)
