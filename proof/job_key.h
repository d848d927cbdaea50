#pragma once

// The per-job key: unkeyed BLAKE3 of the job's header bytes followed by the
// 52-byte JobKeyParams block, which names k, the rank and the kernel family the
// device mines with. Two devices mining one job with different kernel families
// therefore work under different keys.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

using JobKey = std::array<uint8_t, 32>;

// A 6-byte constant naming one half of a kernel family.
using KernelFamilyDescriptor = std::array<uint8_t, 6>;

struct KernelFamilyPair {
  KernelFamilyDescriptor first;   // bytes 14..19 of JobKeyParams
  KernelFamilyDescriptor second;  // bytes 8..13 of JobKeyParams
};

// Index into kKernelFamilyPairs.
enum class KernelFamily : uint32_t { Xk = 0, Sm12 = 1, Hopper = 2, Default = 3 };

// The four pairs in family order, each stored first descriptor then second (48 bytes).
inline constexpr std::array<KernelFamilyPair, 4> kKernelFamilyPairs = {{
    {{0x00, 0x0f, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x0f, 0x00, 0x00, 0x00, 0x00}},  // native xk pipeline
    {{0x00, 0x01, 0x0f, 0x07, 0x00, 0x00}, {0x0f, 0x07, 0x00, 0x00, 0x00, 0x00}},  // cc 12 without xk
    {{0x00, 0x01, 0x03, 0x1f, 0x00, 0x00}, {0x07, 0x01, 0x00, 0x00, 0x00, 0x00}},  // hopper_sm90 backend
    {{0x00, 0x3f, 0x00, 0x00, 0x00, 0x00}, {0x1f, 0x01, 0x00, 0x00, 0x00, 0x00}},  // every other backend
}};
static_assert(sizeof(kKernelFamilyPairs) == 48, "the descriptor table is four packed 12-byte pairs");

const KernelFamilyPair& kernel_family_pair(KernelFamily family);

// Layout: u32 LE k | u16 LE low bits of rank | 2 zero bytes | second descriptor |
// first descriptor | 32 zero bytes.
constexpr size_t kJobKeyParamsBytes = 52;
using JobKeyParams = std::array<uint8_t, kJobKeyParamsBytes>;

JobKeyParams make_job_key_params(uint32_t k, uint32_t rank, const KernelFamilyDescriptor& second,
                                 const KernelFamilyDescriptor& first);

// BLAKE3(header || JobKeyParams), 32 bytes, with a fresh unkeyed hasher.
JobKey hash_job_key(std::span<const uint8_t> header, uint32_t k, uint32_t rank, const KernelFamilyDescriptor& second,
                    const KernelFamilyDescriptor& first);

// The family rule, in binding order: xk enabled wins; compute capability 12
// wins over the backend flag; otherwise the backend flag decides. cc_major is
// the device's compute capability major, empty when the caller could not read
// it (then the backend flag decides).
KernelFamily select_kernel_family(bool xk_enabled, std::optional<int32_t> cc_major, bool is_hopper);

// The key of a job for one device, a pure function of its inputs, all from the
// caller: is_hopper (the device's backend is the hopper_sm90 table), xk_enabled
// (the xk gate's answer for the device) and the device's compute capability major.
JobKey derive_job_key(std::span<const uint8_t> header, uint32_t k, uint32_t rank, bool is_hopper, bool xk_enabled,
                      std::optional<int32_t> cc_major);

}  // namespace korvane
