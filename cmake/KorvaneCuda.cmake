# The one place that decides which CUDA runtime the program links.
#
# korvane_cuda_rt: the CUDA runtime (static cudart) in the GPU build, the CPU
# device library in the CPU build. The driver API is never linked in either:
# every cu* function is resolved at run time (app/cuda_driver_api.h).
add_library(korvane_cuda_rt INTERFACE)
if(KORVANE_DEVICE STREQUAL "cuda")
  find_package(CUDAToolkit REQUIRED)
  target_link_libraries(korvane_cuda_rt INTERFACE CUDA::cudart_static ${CMAKE_DL_LIBS} Threads::Threads rt)
  target_compile_definitions(korvane_cuda_rt INTERFACE KORVANE_CUDA_BUILD=1)
  # Host compilers still need the toolkit headers (cuda_runtime.h, cuda.h for types).
  target_include_directories(korvane_cuda_rt SYSTEM INTERFACE ${CUDAToolkit_INCLUDE_DIRS})
  set(CMAKE_CUDA_FLAGS "${CMAKE_CUDA_FLAGS} --expt-relaxed-constexpr -Xcompiler=-Wno-unused-parameter")
  include(KorvaneSm70)
else()
  target_compile_definitions(korvane_cuda_rt INTERFACE KORVANE_CPU_DEVICE=1)
  # korvane_sim (sim/) adds itself to this target.
endif()

# Headers that declare static `__shared__` variables, in functions the kernels
# of several modules use. The CPU tree prepares each once, as it does a .cu
# file (the variable gets its guard, korvane_sim/shared_variable.h), and every
# source korvane_gpu_sources prepares finds the prepared copy ahead of the
# original; anywhere else a `__shared__` variable does not build.
set(KORVANE_SIM_SHARED_HEADERS
  backends/headless_search.cuh
  backends/tensor_core_search.cuh
  xk/xk_plane_kernel.cuh
  xk/xk_search_kernel.cuh)
if(KORVANE_DEVICE STREQUAL "cpu")
  set(_prepared "")
  foreach(_rel ${KORVANE_SIM_SHARED_HEADERS})
    set(_out "${PROJECT_BINARY_DIR}/sim_sources/${_rel}")
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${_rel} -DOUT=${_out}
              -P ${PROJECT_SOURCE_DIR}/sim/cmake/rewrite_cu.cmake
      DEPENDS "${PROJECT_SOURCE_DIR}/${_rel}" "${PROJECT_SOURCE_DIR}/sim/cmake/rewrite_cu.cmake"
      COMMENT "CPU device header ${_rel}")
    list(APPEND _prepared "${_out}")
  endforeach()
  add_custom_target(korvane_sim_shared_headers DEPENDS ${_prepared})
endif()

# korvane_gpu_sources(<target> ARCHS <cc>... SOURCES <file.cu>... [HEADERS <file.cuh>...])
#
# GPU build: the files are CUDA, compiled as SASS only (no PTX) for the listed
# compute capabilities, e.g. ARCHS 70 75 80 86 89 90 120; 70 is built from PTX
# by the CUDA 12 assembler (KorvaneSm70.cmake).
# CPU build: the same files are compiled as C++ against the CPU device.
# HEADERS: headers of these sources that the CPU tree prepares as it does the
# sources (a header that declares a __constant__ or __device__ variable).
function(korvane_gpu_sources target)
  cmake_parse_arguments(ARG "" "" "ARCHS;SOURCES;HEADERS" ${ARGN})
  if(KORVANE_DEVICE STREQUAL "cuda")
    set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
    set(_archs "")
    foreach(a ${ARG_ARCHS})
      if(NOT a STREQUAL "70")
        list(APPEND _archs "${a}-real")
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY CUDA_ARCHITECTURES ${_archs})
    target_sources(${target} PRIVATE ${ARG_SOURCES})
    if("70" IN_LIST ARG_ARCHS)
      korvane_sm70_images(${target} ${ARG_SOURCES})
    endif()
  else()
    # CPU tree: each file is compiled as C++ from a copy in which sim/cmake/
    # rewrite_cu.cmake has turned `extern __shared__` arrays into the block's
    # dynamic shared memory; launches check the compute capabilities listed
    # here (cudaErrorNoKernelImageForDevice elsewhere, as SASS-only modules do).
    string(REPLACE ";" " " _archs "${ARG_ARCHS}")
    add_dependencies(${target} korvane_sim_shared_headers)
    # A prepared header takes the original's place for these sources, which
    # include it by its path from the project root.
    foreach(header ${ARG_HEADERS})
      get_filename_component(_abs "${header}" ABSOLUTE)
      file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_abs}")
      set(_out "${PROJECT_BINARY_DIR}/sim_sources/${_rel}")
      add_custom_command(OUTPUT "${_out}"
        COMMAND ${CMAKE_COMMAND} -DIN=${_abs} -DOUT=${_out} -P ${PROJECT_SOURCE_DIR}/sim/cmake/rewrite_cu.cmake
        DEPENDS "${_abs}" "${PROJECT_SOURCE_DIR}/sim/cmake/rewrite_cu.cmake"
        COMMENT "CPU device header ${_rel}")
      target_sources(${target} PRIVATE "${_out}")
    endforeach()
    foreach(src ${ARG_SOURCES})
      get_filename_component(_abs "${src}" ABSOLUTE)
      get_filename_component(_dir "${_abs}" DIRECTORY)
      file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_abs}")
      set(_out "${PROJECT_BINARY_DIR}/sim_sources/${_rel}.cpp")
      add_custom_command(OUTPUT "${_out}"
        COMMAND ${CMAKE_COMMAND} -DIN=${_abs} -DOUT=${_out} -P ${PROJECT_SOURCE_DIR}/sim/cmake/rewrite_cu.cmake
        DEPENDS "${_abs}" "${PROJECT_SOURCE_DIR}/sim/cmake/rewrite_cu.cmake"
        COMMENT "CPU device source ${_rel}")
      set_source_files_properties("${_out}" TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "-iquote;${_dir};-iquote;${PROJECT_BINARY_DIR}/sim_sources"
        COMPILE_DEFINITIONS "KORVANE_SIM_ARCHS=\"${_archs}\"")
      target_sources(${target} PRIVATE "${_out}")
    endforeach()
  endif()
endfunction()
