#include "csrc/tensor_hash/tensor_hash_tuning.h"

#include "app/whole_number.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

// One tuning value: the variable it is read from and the words of its refusal.
struct TuningValue {
  const char* variable;
  const char* head;
  const char* tail;
};

constexpr TuningValue kThreads{"TOVIN_HASH_THREADS", "Unsupported threads_per_block: ",
                               ". Supported values are: 128, 256, 512"};
constexpr TuningValue kStages{"TOVIN_HASH_STAGES", "Unsupported num_stages: ", ". Supported values are: 2, 3, 4"};
constexpr TuningValue kLeaves{"TOVIN_HASH_LEAVES", "Unsupported leaves_per_mt_block: ",
                              ". Supported values are: 256, 512, 1024"};

[[noreturn]] void refuse(const TuningValue& what, const std::string& value) {
  throw std::runtime_error(what.head + value + what.tail);
}

uint32_t env_tuning_value(const TuningValue& what, uint32_t fallback) {
  const char* text = std::getenv(what.variable);
  if (text == nullptr) return fallback;
  const std::optional<long long> value = whole_strtoll(text);
  if (!value || *value == 0) return fallback;  // no number, text after it, or 0
  // Never cut to 32 bits: a value out of range would run as another one.
  if (*value < 0 || *value > std::numeric_limits<uint32_t>::max()) refuse(what, text);
  return static_cast<uint32_t>(*value);
}

bool is_one_of(uint32_t value, uint32_t a, uint32_t b, uint32_t c) { return value == a || value == b || value == c; }

}  // namespace

TensorHashTuning read_tensor_hash_tuning(bool tma_path) {
  const TensorHashTuning defaults;
  TensorHashTuning tuning;
  tuning.threads_per_block = env_tuning_value(kThreads, defaults.threads_per_block);
  tuning.leaves_per_mt_block = env_tuning_value(kLeaves, defaults.leaves_per_mt_block);
  if (tma_path) tuning.num_stages = env_tuning_value(kStages, defaults.num_stages);
  return tuning;
}

void check_tensor_hash_tuning(const TensorHashTuning& tuning, bool tma_path) {
  if (!is_one_of(tuning.threads_per_block, 128, 256, 512)) refuse(kThreads, std::to_string(tuning.threads_per_block));
  if (!is_one_of(tuning.leaves_per_mt_block, 256, 512, 1024)) {
    refuse(kLeaves, std::to_string(tuning.leaves_per_mt_block));
  }
  if (tma_path && !is_one_of(tuning.num_stages, 2, 3, 4)) refuse(kStages, std::to_string(tuning.num_stages));
}

}  // namespace korvane
