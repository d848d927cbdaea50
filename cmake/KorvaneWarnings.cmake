add_library(korvane_warnings INTERFACE)
target_compile_options(korvane_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)
