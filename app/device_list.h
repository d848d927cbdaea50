#pragma once

// The device list tool (--list-devices): every CUDA device with its compute
// capability, the backend word that --force-backend accepts for it, memory and
// multiprocessor count.

#include <cuda_runtime.h>

#include <string>

namespace korvane {

// Writes the list to standard output and returns 0. No device (the runtime's
// no-device answer) prints "No CUDA devices found." Any other failure of the
// device count throws std::runtime_error("cudaGetDeviceCount failed: <error text>");
// a failed properties query throws through check_cuda("cudaGetDeviceProperties").
int list_devices();

// "volta", "turing", "ada", "cmp170hx", "ampere", "hopper", "blackwell-b300",
// "blackwell-b200", "blackwell-native", or "unsupported" where the automatic
// selection would only fall back to the ampere backend.
const char* device_list_backend_word(const cudaDeviceProp& properties);

// One line of the list, newline included.
std::string device_list_line(int index, const cudaDeviceProp& properties);

}  // namespace korvane
