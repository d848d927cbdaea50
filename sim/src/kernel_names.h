#pragma once
// The name a launch failure gives its kernel. Launches through the launch
// helper carry no name of their own ("kernel"); the function's symbol, found
// in the program's symbol table and demangled, names it then: the function
// (without namespaces of the test's anonymous kind, return type or
// parameters), or for an operator kernel its operator type.

#include "korvane_sim/kernel_launch.h"

namespace korvane::sim {

// Valid for the life of the process.
const char* launch_name(const KernelLaunch& launch);

}  // namespace korvane::sim
