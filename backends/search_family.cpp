#include "backends/search_family.h"

#include "backends/backend_tables.h"

namespace korvane {
namespace {

const char* family_name(KernelFamily family) {
  switch (family) {
    case KernelFamily::Xk: return "xk";
    case KernelFamily::Sm12: return "compute-capability-12";
    case KernelFamily::Hopper: return "hopper";
    case KernelFamily::Default: return "default";
  }
  return "default";
}

}  // namespace

std::optional<KernelFamily> backend_search_family(const MiningBackend& backend) {
  if (&backend == &hopper_sm90_backend) return KernelFamily::Hopper;
  // Both Blackwell searches hash and report 8 x 16 sub-tiles.
  if (&backend == &blackwell_sm120_backend || &backend == &blackwell_native_sm120_backend) return KernelFamily::Sm12;
  if (&backend == &blackwell_b200_sm100_backend || &backend == &blackwell_b300_sm103_backend) return std::nullopt;
  return KernelFamily::Default;
}

std::string backend_family_refusal(const MiningBackend& backend, int32_t cc_major, int32_t cc_minor) {
  const std::optional<KernelFamily> mined = backend_search_family(backend);
  const KernelFamily keyed = select_kernel_family(false, cc_major, &backend == &hopper_sm90_backend);
  if (!mined || *mined == keyed) return "";
  return std::string(backend.name) + " mines the " + family_name(*mined) +
         " candidate family, but on a compute capability " + std::to_string(cc_major) + "." +
         std::to_string(cc_minor) + " device the job key and the proofs name the " + family_name(keyed) +
         " family, so the pool would reject every share: remove --force-backend (HEADLESS_MINER_FORCE_BACKEND) to "
         "mine with the device's own backend";
}

}  // namespace korvane
