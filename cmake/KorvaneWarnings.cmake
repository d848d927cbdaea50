add_library(korvane_warnings INTERFACE)
# An access the compiler proves outside an array's bounds is an error: GCC finds
# them in its flow analysis (-O2 and above, which every tree builds at), where
# a kernel's store past a shared array shows in the CPU tree; the GPU tree's
# host compiler checks the host code.
target_compile_options(korvane_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter -Werror=array-bounds>
  $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Werror=array-bounds>)
