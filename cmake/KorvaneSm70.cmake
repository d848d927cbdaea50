# Compute capability 7.0 images for the GPU build.
#
# nvcc 13 cannot generate code for sm_70, but the PTX ISA still can describe
# it. For a module that lists 7.0, every source is compiled a second time, to
# PTX for the lowest architecture nvcc 13 targets; cmake/sm70_cubin.cmake
# retargets that PTX to sm_70 (only its .target and .version lines change) and
# assembles it with the CUDA 12 ptxas of the PyPI package nvidia-cuda-nvcc-cu12.
# ptxas refuses any instruction sm_70 lacks, and the build stops there. The
# cubin joins the fatbinary of the module's own object through nvcc's
# -Xfatbin, so the one host stub registers it with the other images.
#
# Kernel names must come out the same in both compiles: kernels of these
# modules live in named namespaces (an anonymous namespace is named after a
# per-compile module id, which differs between the two nvcc runs).

set(KORVANE_SM70_PTX_VERSION "8.8" CACHE STRING "PTX ISA version written into the sm_70 PTX (the newest the CUDA 12 ptxas reads)")

execute_process(
  COMMAND python3 -c "import sysconfig; print(sysconfig.get_paths()['purelib'])"
  OUTPUT_VARIABLE _korvane_purelib OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(KORVANE_SM70_PTXAS ptxas PATHS "${_korvane_purelib}/nvidia/cuda_nvcc/bin" NO_DEFAULT_PATH)
if(NOT KORVANE_SM70_PTXAS)
  message(FATAL_ERROR "the CUDA 12 ptxas for compute capability 7.0 is missing; "
                      "run scripts/install-deps.sh (PyPI nvidia-cuda-nvcc-cu12)")
endif()
execute_process(COMMAND "${KORVANE_SM70_PTXAS}" --version OUTPUT_VARIABLE _korvane_ptxas_version ERROR_QUIET)
if(NOT _korvane_ptxas_version MATCHES "release 12\\.")
  message(FATAL_ERROR "${KORVANE_SM70_PTXAS} is not a CUDA 12 ptxas:\n${_korvane_ptxas_version}")
endif()
message(STATUS "sm_70 ptxas: ${KORVANE_SM70_PTXAS}")

# The lowest real architecture nvcc lists (compute_75 for CUDA 13).
execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-arch OUTPUT_VARIABLE _korvane_archs ERROR_QUIET)
string(REGEX MATCH "compute_[0-9]+" KORVANE_PTX_BASE_ARCH "${_korvane_archs}")
if(NOT KORVANE_PTX_BASE_ARCH)
  message(FATAL_ERROR "nvcc --list-gpu-arch named no architecture")
endif()

# korvane_sm70_images(<target> <file.cu>...): builds each file's sm_70 cubin and
# adds it to the fatbinary of that file's object in <target>.
function(korvane_sm70_images target)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  separate_arguments(_flags UNIX_COMMAND "${CMAKE_CUDA_FLAGS} ${CMAKE_CUDA_FLAGS_${_config}}")
  set(_inc "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(_defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(_cubins "")
  foreach(src ${ARGN})
    get_filename_component(_abs "${src}" ABSOLUTE)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_abs}")
    set(_base "${PROJECT_BINARY_DIR}/sm70/${_rel}")
    set(_ptx "${_base}.${KORVANE_PTX_BASE_ARCH}.ptx")
    set(_cubin "${_base}.sm_70.cubin")
    set(_opt "${_base}.fatbin-options")
    add_custom_command(OUTPUT "${_ptx}"
      COMMAND "${CMAKE_CUDA_COMPILER}" ${_flags} -std=c++20
              "$<$<BOOL:${_defs}>:-D$<JOIN:${_defs},;-D>>" "$<$<BOOL:${_inc}>:-I$<JOIN:${_inc},;-I>>"
              -arch=${KORVANE_PTX_BASE_ARCH} -ptx -MD -MF "${_ptx}.d" "${_abs}" -o "${_ptx}"
      DEPFILE "${_ptx}.d"
      DEPENDS "${_abs}"
      COMMAND_EXPAND_LISTS VERBATIM
      COMMENT "PTX of ${_rel} for the sm_70 image")
    add_custom_command(OUTPUT "${_cubin}"
      COMMAND "${CMAKE_COMMAND}" "-DPTX=${_ptx}" "-DCUBIN=${_cubin}" "-DPTXAS=${KORVANE_SM70_PTXAS}"
              "-DPTX_VERSION=${KORVANE_SM70_PTX_VERSION}" -P "${PROJECT_SOURCE_DIR}/cmake/sm70_cubin.cmake"
      DEPENDS "${_ptx}" "${PROJECT_SOURCE_DIR}/cmake/sm70_cubin.cmake"
      VERBATIM
      COMMENT "sm_70 image of ${_rel} (CUDA 12 ptxas)")
    # nvcc splits option values at commas; an options file keeps --image3 whole.
    # Paths relative to the build tree, where nvcc runs, keep the compile
    # command the same in every checkout (one ccache entry for all).
    file(RELATIVE_PATH _cubin_rel "${PROJECT_BINARY_DIR}" "${_cubin}")
    file(RELATIVE_PATH _opt_rel "${PROJECT_BINARY_DIR}" "${_opt}")
    file(WRITE "${_opt}" "--image3=kind=elf,sm=70,file=${_cubin_rel}\n")
    set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${_cubin}")
    set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS "-Xfatbin=-optf=${_opt_rel}")
    list(APPEND _cubins "${_cubin}")
  endforeach()
  # ccache sees the options file's name, not the cubin: hash the cubins too.
  get_target_property(_launcher ${target} CUDA_COMPILER_LAUNCHER)
  if(_launcher)
    list(JOIN _cubins ":" _extra)
    set_property(TARGET ${target} PROPERTY CUDA_COMPILER_LAUNCHER
                 "${CMAKE_COMMAND};-E;env;CCACHE_EXTRAFILES=${_extra};${_launcher}")
  endif()
endfunction()
