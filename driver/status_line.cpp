#include "driver/status_line.h"

#include "app/log.h"
#include "driver/share_rate_meter.h"
#include "pool/steady_clock.h"

#include <algorithm>
#include <sstream>

namespace korvane {

double attempt_macs(int32_t m, int32_t n, int32_t k) {
  return static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
}

bool status_line_due(int64_t attempts, int32_t status_interval) {
  return status_interval >= 1 && attempts % static_cast<int64_t>(status_interval) == 0;
}

double tmac_rate(double macs, double seconds) { return macs / std::max(seconds, 1e-9) / 1e12; }

std::string format_status_line(const SessionCounters& counters, int64_t now_ns, const StatusExtras& extras) {
  const double elapsed = static_cast<double>(now_ns - counters.start_ns) / 1e9;
  const std::string mac_rate = format_fixed(2, tmac_rate(counters.macs, elapsed));
  std::string line = "status attempts=" + std::to_string(counters.attempts) + " hits=" + std::to_string(counters.hits);
  if (extras.accepted && extras.rejected && extras.dropped) {
    line += " accepted=" + std::to_string(*extras.accepted) + " rejected=" + std::to_string(*extras.rejected) +
            " dropped=" + std::to_string(*extras.dropped);
  }
  line += " hashrate_th_s=" + mac_rate + " tmac_s=" + mac_rate;
  if (extras.share_total_work > 0.0) {
    const std::string share_rate = format_fixed(2, extras.share_rate);
    line += " share_equiv_th_s=" + share_rate + " share_equiv_tmac_s=" + share_rate;
  }
  if (extras.incr_verify_checks && extras.incr_verify_mismatches) {
    line += " incr_verify_checks=" + std::to_string(*extras.incr_verify_checks) +
            " incr_verify_mismatches=" + std::to_string(*extras.incr_verify_mismatches);
  }
  return line;
}

std::string default_float(double value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

void log_status_line(const SessionCounters& counters, const ShareRateMeter& meter, StatusExtras extras) {
  const int64_t now = steady_now_ns();
  extras.share_total_work = meter.total_work();
  if (extras.share_total_work > 0.0) extras.share_rate = meter.rate(counters.start_ns, now);
  log_info("miner", format_status_line(counters, now, extras));
}

}  // namespace korvane
