/*
 * Turns a run's raw counters into figures to show; a meter keeps its last sample between calls, so
 * each run needs its own, fed in time order.
 */
#include "install/progress.h"

#include <cmath>
#include <limits>

namespace vorn::install {

int64_t RateLimitOf(double mibPerSecond) {
  if (!(mibPerSecond > 0)) return 0;  // also NaN
  double bytes = std::trunc(mibPerSecond * 1048576.0);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (bytes >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

SpeedMeter::Reading SpeedMeter::update(const Progress& p, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed >= 0.4) {
    // Measured from the last sample taken, not the last call, so bytes in skipped reports still
    // count.
    double instant = static_cast<double>(p.Net - lastNet_) / elapsed;
    // Zero means no rate yet, so the next is taken whole; afterwards 100000 then 400000 gives
    // 175000.
    speed_ = speed_ == 0 ? instant : 0.75 * speed_ + 0.25 * instant;
    lastNet_ = p.Net;
    last_ = now;
  }
  Reading r{speed_, -1};
  if (p.Phase == Phase::Download && speed_ > 1024) {
    r.eta = static_cast<double>(p.Total - p.Done) / speed_;
  }
  return r;
}

json::Ordered toJson(const Progress& p) {
  json::Ordered j;
  j["phase"] = PhaseName(p.Phase);
  j["done"] = p.Done;
  j["total"] = p.Total;
  j["net"] = p.Net;
  j["netTotal"] = p.NetTotal;
  return j;
}

}  // namespace vorn::install
