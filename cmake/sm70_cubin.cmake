# cmake -DPTX=<in.ptx> -DCUBIN=<out.cubin> -DPTXAS=<CUDA 12 ptxas> -DPTX_VERSION=<x.y> -P sm70_cubin.cmake
#
# Retargets PTX written for a newer architecture to sm_70 and assembles it.
# Only the .target and .version lines change; every instruction stays as nvcc
# wrote it, so ptxas refusing one for sm_70 is a real incompatibility and ends
# the build with ptxas' own message.
file(READ "${PTX}" text)
string(REGEX MATCHALL "\n\\.target[ \t]+sm_[0-9]+[a-z]?[ \t]*\n" targets "${text}")
string(REGEX MATCHALL "\n\\.version[ \t]+[0-9]+\\.[0-9]+[ \t]*\n" versions "${text}")
list(LENGTH targets n_targets)
list(LENGTH versions n_versions)
if(NOT n_targets EQUAL 1 OR NOT n_versions EQUAL 1)
  message(FATAL_ERROR "${PTX}: expected one .target and one .version line, found ${n_targets} and ${n_versions}")
endif()
string(REGEX REPLACE "\n\\.target[ \t]+sm_[0-9]+[a-z]?[ \t]*\n" "\n.target sm_70\n" text "${text}")
string(REGEX REPLACE "\n\\.version[ \t]+[0-9]+\\.[0-9]+[ \t]*\n" "\n.version ${PTX_VERSION}\n" text "${text}")
set(retargeted "${CUBIN}.ptx")
file(WRITE "${retargeted}" "${text}")
execute_process(
  COMMAND "${PTXAS}" -arch=sm_70 -O3 --warn-on-spills --verbose "${retargeted}" -o "${CUBIN}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(WRITE "${CUBIN}.resource-usage" "${out}${err}")
if(NOT rc EQUAL 0)
  file(REMOVE "${CUBIN}")
  message(FATAL_ERROR "ptxas refused ${PTX} for sm_70 (${retargeted}):\n${out}${err}")
endif()
if(err MATCHES "warning")
  message(WARNING "ptxas for sm_70, ${PTX}:\n${err}")
endif()
