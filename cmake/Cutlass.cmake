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

# The CPU tree compiles CuTe with the host compiler. CuTe needs libcu++ (CCCL),
# which nvcc brings along in the GPU tree; here it comes from the
# nvidia-cuda-cccl Python package of the same CUDA release. Its half and
# bfloat16 support stays off: the CPU device's cuda_fp16.h holds only the
# storage types CUTLASS names.
if(KORVANE_DEVICE STREQUAL "cpu")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env python3 -c
            "import nvidia.cu13, os; print(os.path.join(list(nvidia.cu13.__path__)[0], 'include', 'cccl'))"
    OUTPUT_VARIABLE CCCL_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _cccl_rc ERROR_QUIET)
  if(NOT _cccl_rc EQUAL 0 OR NOT EXISTS "${CCCL_INCLUDE_DIR}/cuda/std/utility")
    message(FATAL_ERROR "CCCL headers not found; run scripts/install-deps.sh (nvidia-cuda-cccl==13.0.85)")
  endif()
  message(STATUS "CCCL headers: ${CCCL_INCLUDE_DIR}")
  target_include_directories(cutlass_headers SYSTEM INTERFACE ${CCCL_INCLUDE_DIR})
  target_compile_definitions(cutlass_headers INTERFACE CCCL_DISABLE_FP16_SUPPORT CCCL_DISABLE_BF16_SUPPORT)
endif()
