/*
 * Makes the benchmark signals and runs them through a per-sample LMS filter or a block engine.
 * make_adaptive_signals resets the shared generator and delay line before generating, so signals
 * repeat from call to call. run_fdaf wraps process_fdaf between creating and destroying the
 * engine.
 */
#include "adaptive_signals.h"

#include "common/filters.h"
#include "common/random.h"

#include <keltra/fdaf.h>
#include <keltra/keltra.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kPeriod = 1499;
constexpr double kMu = 1e-6;

}  // namespace

adaptive_signals make_adaptive_signals(int loop) {
  rand15_state = 1;
  std::memset(delay_buf, 0, sizeof delay_buf);
  delay_pos = 0;
  adaptive_signals s;
  s.input.resize(static_cast<std::size_t>(loop));
  s.desired.resize(static_cast<std::size_t>(loop));
  for (int i = 0; i < loop; ++i) {
    // Sawtooth rising over kPeriod samples; i = 1500 gives 1/1499 - 0.5.
    const float saw = static_cast<float>(i % kPeriod) / 1499.0f - 0.5f;
    const int r = rand15();
    const float d = (static_cast<float>(r) / 32767.0f + saw) - 0.5f;
    s.desired[i] = d;
    s.input[i] = delay(d);
  }
  return s;
}

std::vector<float> run_sample_lms(const adaptive_signals &s, int taps) {
  std::vector<float> ring(2 * static_cast<std::size_t>(taps)), coef(taps), y(s.input.size());
  sample_count pos = 0;
  for (std::size_t i = 0; i < s.input.size(); ++i) {
    y[i] = keltra_fir(s.input[i], ring.data(), coef.data(), taps, &pos);
    // The step is formed in double, then narrowed to float.
    const auto step = static_cast<float>(static_cast<double>(s.desired[i] - y[i]) * kMu);
    // pos has already stepped past the new sample, as keltra_lms expects.
    keltra_lms(coef.data(), step, ring.data(), taps, pos);
  }
  return y;
}

void process_fdaf(const adaptive_signals &s, int block, keltra_fdaf *f, float *y) {
  const std::size_t n = s.input.size();
  // E.g. n = 10, block = 4: whole = 8, then the two left samples go into one more zero-filled
  // block, and only two outputs are kept.
  const std::size_t whole = n / block * block;
  keltra_fdaf_process(s.input.data(), s.desired.data(), y, static_cast<sample_count>(whole), f);
  if (whole < n) {
    std::vector<float> x(block), d(block), out(block);
    std::copy(s.input.begin() + whole, s.input.end(), x.begin());
    std::copy(s.desired.begin() + whole, s.desired.end(), d.begin());
    keltra_fdaf_process(x.data(), d.data(), out.data(), block, f);
    std::copy(out.begin(), out.begin() + (n - whole), y + whole);
  }
}

std::vector<float> run_fdaf(const adaptive_signals &s, int taps, int block, float step) {
  keltra_fdaf *f = keltra_fdaf_create(taps, block, step);
  if (f == nullptr) return {};
  std::vector<float> y(s.input.size());
  process_fdaf(s, block, f, y.data());
  keltra_fdaf_destroy(f);
  return y;
}
