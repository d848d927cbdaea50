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
else()
  target_compile_definitions(korvane_cuda_rt INTERFACE KORVANE_CPU_DEVICE=1)
  # korvane_sim (sim/) adds itself to this target when it exists.
endif()

# korvane_gpu_sources(<target> ARCHS <cc>... SOURCES <file.cu>...)
#
# GPU build: the files are CUDA, compiled as SASS only (no PTX) for the listed
# compute capabilities, e.g. ARCHS 75 80 86 89 90 120.
# CPU build: the same files are compiled as C++ against the CPU device.
function(korvane_gpu_sources target)
  cmake_parse_arguments(ARG "" "" "ARCHS;SOURCES" ${ARGN})
  if(KORVANE_DEVICE STREQUAL "cuda")
    set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CUDA)
    set(_archs "")
    foreach(a ${ARG_ARCHS})
      list(APPEND _archs "${a}-real")
    endforeach()
    set_property(TARGET ${target} PROPERTY CUDA_ARCHITECTURES ${_archs})
  else()
    set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY ${target} PROPERTIES
      LANGUAGE CXX COMPILE_OPTIONS "-xc++")
  endif()
  target_sources(${target} PRIVATE ${ARG_SOURCES})
endfunction()
