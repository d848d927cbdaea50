/*
 * Derives a 32-byte job key with BLAKE3 by hashing the header followed by a parameter block. The
 * block is built from k, rank and the two descriptors of the selected kernel family pair.
 * derive_job_key chains the three steps: it selects the family, looks up its pair, and hashes.
 */
#include "proof/job_key.h"

#include <algorithm>

#include "blake3.h"

namespace korvane {

const KernelFamilyPair& kernel_family_pair(KernelFamily family) {
  // The enum value indexes kKernelFamilyPairs directly.
  return kKernelFamilyPairs[static_cast<uint32_t>(family)];
}

JobKeyParams make_job_key_params(uint32_t k, uint32_t rank, const KernelFamilyDescriptor& second,
                                 const KernelFamilyDescriptor& first) {
  JobKeyParams params{};
  // k is stored little-endian in bytes 0 to 3, so k = 4096 (0x1000) gives 00 10 00 00.
  for (int i = 0; i < 4; ++i) params[i] = static_cast<uint8_t>(k >> (8 * i));
  // Only the low 16 bits of rank are kept, in bytes 4 and 5, so rank 65537 encodes as 1. Bytes 6
  // and 7 stay zero from the value-initialization.
  params[4] = static_cast<uint8_t>(rank);
  params[5] = static_cast<uint8_t>(rank >> 8);
  std::copy(second.begin(), second.end(), params.begin() + 8);
  std::copy(first.begin(), first.end(), params.begin() + 14);
  return params;
}

JobKey hash_job_key(std::span<const uint8_t> header, uint32_t k, uint32_t rank, const KernelFamilyDescriptor& second,
                    const KernelFamilyDescriptor& first) {
  const JobKeyParams params = make_job_key_params(k, rank, second, first);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, header.data(), header.size());
  blake3_hasher_update(&hasher, params.data(), params.size());
  JobKey key{};
  blake3_hasher_finalize(&hasher, key.data(), key.size());
  return key;
}

KernelFamily select_kernel_family(bool xk_enabled, std::optional<int32_t> cc_major, bool is_hopper) {
  // The Xk flag takes precedence, then compute capability major 12, then the Hopper flag; an empty
  // cc_major never equals 12.
  if (xk_enabled) return KernelFamily::Xk;
  if (cc_major == 12) return KernelFamily::Sm12;
  return is_hopper ? KernelFamily::Hopper : KernelFamily::Default;
}

JobKey derive_job_key(std::span<const uint8_t> header, uint32_t k, uint32_t rank, bool is_hopper, bool xk_enabled,
                      std::optional<int32_t> cc_major) {
  const KernelFamilyPair& pair = kernel_family_pair(select_kernel_family(xk_enabled, cc_major, is_hopper));
  // pair.second is passed ahead of pair.first, so it lands at byte 8 and first at byte 14.
  return hash_job_key(header, k, rank, pair.second, pair.first);
}

}  // namespace korvane
