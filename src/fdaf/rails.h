// The rails of a clipping microphone. Beyond its converter's range the
// error is the echo's clipped part, which no linear filter explains: the
// samples at a rail are left out of learning as if missing. A rail is d's
// largest (or least) value so far once kHits samples have reached it and d
// has been between half of it and it since; a constant or a signal of a
// few levels jumps to its extremes without approaching them and has none.
#pragma once

#include <cstddef>
#include <limits>

namespace keltra::fdaf {

class rails {
 public:
  void reset() noexcept { *this = rails(); }
  // Takes a block of d (non-finite samples skipped).
  void observe(const float *d, std::size_t count) noexcept;
  // The rails now: +inf and -inf while there are none.
  float high() const noexcept;
  float low() const noexcept;
  // Whether d at a rail (finite d only).
  bool at(float d) const noexcept { return d >= high_now_ || d <= low_now_; }
  bool any() const noexcept { return high_now_ < kNone || low_now_ > -kNone; }

 private:
  static constexpr float kNone = std::numeric_limits<float>::infinity();
  float high_ = 0.0f, low_ = 0.0f;
  std::size_t high_hits_ = 0, low_hits_ = 0;
  bool high_near_ = false, low_near_ = false;
  float high_now_ = kNone, low_now_ = -kNone;
};

}  // namespace keltra::fdaf
