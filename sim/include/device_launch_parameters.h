#pragma once
// Built-in device variables and types: part of cuda_runtime.h on the CPU device.
#include "cuda_runtime.h"
