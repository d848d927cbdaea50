# cmake -DIN=<file.cu> -DOUT=<file.cu.cpp> -P rewrite_cu.cmake
#
# Prepares a .cu file (or a header korvane_gpu_sources lists) for the CPU tree. Dynamic shared memory declared inside a
# function as
#     extern __shared__ [__align__(N) | alignas(N)] T name[];
# becomes a pointer to the running block's dynamic shared memory:
#     T* const name = static_cast<T*>(::korvane::sim::dynamic_shared_memory(N));
# (N 16 when none is declared: the alignment a GPU gives the base).
# (an extern array would need a definition per name, which no macro can give).
# Everything else is kept byte for byte, line numbers included; diagnostics
# point at the original through #line. Like nvcc, the copy includes
# cuda_runtime.h first.
file(READ "${IN}" text)
string(REGEX REPLACE "extern([ \t]+)__shared__[ \t]+(__align__|alignas)[ \t]*\\(([^)]*)\\)[ \t]*"
       "extern\\1__shared__ @KV_ALIGN(\\3)@ " text "${text}")
string(REGEX REPLACE "extern([ \t]+)__shared__[ \t]+([^@])" "extern\\1__shared__ @KV_ALIGN(16)@ \\2" text "${text}")
string(REGEX REPLACE
       "extern[ \t]+__shared__[ \t]+@KV_ALIGN\\(([^)]*)\\)@ ([^;{}\\[]*[^;{}\\[A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\[[ \t]*\\]"
       "\\2* const \\3 = static_cast<\\2*>(::korvane::sim::dynamic_shared_memory(\\1))" text "${text}")
string(REPLACE "@KV_ALIGN(16)@ " "" text "${text}")
# A static shared variable declared in a function body,
#     __shared__ [__align__(A) | alignas(A)] T name[N]...;
# becomes a guarded host-thread-local variable and a reference to it
# (korvane_sim/shared_variable.h), on the same line:
#     thread_local ::korvane::sim::SharedVariable<T[N]..., A> kv_shared_name("name", __FILE__, __LINE__);
#     auto& name = kv_shared_name.value; (void)name;
# The closing `(void)name;` is a statement, so the form builds in a function
# body only: at namespace scope the reference would be bound once, to the
# first host thread's variable. A declaration of another form keeps
# `__shared__`, which does not build (korvane_sim/device_functions.h).
set(kv_shared "([A-Za-z_][A-Za-z0-9_:<>, \t*]*[>* \t])([A-Za-z_][A-Za-z0-9_]*)[ \t]*((\\[[^];]*\\][ \t]*)*);")
string(REGEX REPLACE "__shared__[ \t]+(__align__|alignas)[ \t]*\\(([^)]*)\\)[ \t]*${kv_shared}"
       "thread_local ::korvane::sim::SharedVariable<\\3\\5, \\2> kv_shared_\\4(\"\\4\", __FILE__, __LINE__); auto& \\4 = kv_shared_\\4.value; (void)\\4;"
       text "${text}")
string(REGEX REPLACE "__shared__[ \t]+${kv_shared}"
       "thread_local ::korvane::sim::SharedVariable<\\1\\3> kv_shared_\\2(\"\\2\", __FILE__, __LINE__); auto& \\2 = kv_shared_\\2.value; (void)\\2;"
       text "${text}")
# A kernel declared `__cluster_dims__(X, Y, Z) name(...) {` starts with
# ::korvane::sim::kernel_cluster_dims(X, Y, Z); instead, which runs its launches in
# clusters of that shape (an attribute the host compiler has no use for).
string(REGEX REPLACE "__cluster_dims__[ \t]*\\(([^)]*)\\)([^{;]*)\\{"
       "\\2{ ::korvane::sim::kernel_cluster_dims(\\1);" text "${text}")
# A kernel parameter declared `const __grid_constant__ T name` (T a name,
# possibly qualified, with at most one level of template arguments) becomes
# `const T& name`: the kernel reads it where the launch keeps its parameters,
# as a GPU reads it in the parameter space, so its address (a tensor map's,
# say) is not the thread's local memory. A parameter without the qualifier
# stays a copy in the thread's local memory (the fiber's stack).
string(REGEX REPLACE "__grid_constant__[ \t]+([A-Za-z_][A-Za-z0-9_:]*(<[^<>;{}()]*>)?)" "\\1&" text "${text}")
# Likewise `__launch_bounds__(N[, ...]) name(...) {` starts with
# ::korvane::sim::kernel_launch_bounds(N[, ...]); which refuses a launch of
# more threads per block.
string(REGEX REPLACE "__launch_bounds__[ \t]*\\(([^)]*)\\)([^{;]*)\\{"
       "\\2{ ::korvane::sim::kernel_launch_bounds(\\1);" text "${text}")
# A `__constant__` or `__device__` variable at namespace scope,
#     __constant__ T name[N] = INIT;   (a type of names, `::`, `<...>`, `*`)
# becomes ::korvane::sim::DeviceVariable<T[N]> name = {INIT}; with one copy per
# device, each starting as INIT (korvane_sim/device_variable.h). A function
# (`__device__ T f(...)`) is left alone.
string(REGEX REPLACE "__device__[ \t]+__constant__" "__constant__" text "${text}")
set(kv_variable "__(constant|device)__[ \t]+([A-Za-z_][A-Za-z0-9_:<>, \t*]*[>* \t])([A-Za-z_][A-Za-z0-9_]*)((\\[[^];]*\\])*)[ \t]*")
string(REGEX REPLACE "${kv_variable}=[ \t]*([^;]*);" "::korvane::sim::DeviceVariable<\\2\\4> \\3 = {\\6};" text "${text}")
string(REGEX REPLACE "${kv_variable};" "::korvane::sim::DeviceVariable<\\2\\4> \\3;" text "${text}")
set(content "#include <cuda_runtime.h>\n#line 1 \"${IN}\"\n${text}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
