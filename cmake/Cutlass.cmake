# CUTLASS/CuTe headers from the nvidia-cutlass Python package.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env python3 -c
          "import cutlass_library, os; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include'))"
  OUTPUT_VARIABLE CUTLASS_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _cutlass_rc ERROR_QUIET)
if(NOT _cutlass_rc EQUAL 0 OR NOT EXISTS "${CUTLASS_INCLUDE_DIR}/cute/tensor.hpp")
  message(FATAL_ERROR "CUTLASS headers not found; run scripts/install-deps.sh (nvidia-cutlass==4.2.0.0)")
endif()
message(STATUS "CUTLASS headers: ${CUTLASS_INCLUDE_DIR}")
add_library(cutlass_headers INTERFACE)
target_include_directories(cutlass_headers SYSTEM INTERFACE ${CUTLASS_INCLUDE_DIR})
