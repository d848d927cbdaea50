#include "driver/xk_native_engine.h"

#include "driver/xk_native_setup.h"
#include "xk/xk_native.h"
#include "xk/xk_sizes.h"

namespace korvane {
namespace {

// Stateless: the pipeline keeps its state per thread (XkContext).
class DeviceEngine final : public XkNativeEngine {
 public:
  int32_t auto_batch() override { return xk_auto_batch(); }
  bool init(int32_t batch) override { return xk_native_init(batch) == 1; }
  void setup_job(MiningSession& session, const JobKey& key, const MiningJob& job, cudaStream_t stream) override {
    xk_native_setup_job(session, key, job, stream);
  }
  int32_t set_target(const uint32_t* target_dev, cudaStream_t stream) override {
    return xk_native_set_target(target_dev, stream);
  }
  int32_t launch(int32_t slot, uint64_t nonce_base) override { return xk_native_launch(slot, nonce_base); }
  int32_t query(int32_t slot) override { return xk_native_query(slot); }
  int32_t collect(int32_t slot, XkCandidate* out, uint8_t* tails, int32_t cap) override {
    return xk_native_collect(slot, out, tails, cap);
  }
  bool lane_seed(int32_t slot, int32_t lane, uint8_t* out32) override {
    return xk_native_lane_seed(slot, lane, out32) == 1;
  }
};

}  // namespace

XkNativeEngine& xk_native_device_engine() {
  static DeviceEngine engine;
  return engine;
}

}  // namespace korvane
