#include "csrc/tensor_hash/tensor_hash_tuning.h"

#include "app/whole_number.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

uint32_t env_tuning_value(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::optional<unsigned long long> value = whole_strtoull(text);
  return !value || *value == 0 ? fallback : static_cast<uint32_t>(*value);  // no number, text after it, or 0
}

bool is_one_of(uint32_t value, uint32_t a, uint32_t b, uint32_t c) { return value == a || value == b || value == c; }

[[noreturn]] void refuse(const char* head, uint32_t value, const char* tail) {
  throw std::runtime_error(std::string(head) + std::to_string(value) + tail);
}

}  // namespace

TensorHashTuning read_tensor_hash_tuning() {
  const TensorHashTuning defaults;
  TensorHashTuning tuning;
  tuning.threads_per_block = env_tuning_value("TOVIN_HASH_THREADS", defaults.threads_per_block);
  tuning.num_stages = env_tuning_value("TOVIN_HASH_STAGES", defaults.num_stages);
  tuning.leaves_per_mt_block = env_tuning_value("TOVIN_HASH_LEAVES", defaults.leaves_per_mt_block);
  return tuning;
}

void check_tensor_hash_tuning(const TensorHashTuning& tuning, bool tma_path) {
  if (!is_one_of(tuning.threads_per_block, 128, 256, 512)) {
    refuse("Unsupported threads_per_block: ", tuning.threads_per_block, ". Supported values are: 128, 256, 512");
  }
  if (!is_one_of(tuning.leaves_per_mt_block, 256, 512, 1024)) {
    refuse("Unsupported leaves_per_mt_block: ", tuning.leaves_per_mt_block, ". Supported values are: 256, 512, 1024");
  }
  if (tma_path && !is_one_of(tuning.num_stages, 2, 3, 4)) {
    refuse("Unsupported num_stages: ", tuning.num_stages, ". Supported values are: 2, 3, 4");
  }
}

}  // namespace korvane
