// The in-program filter routines timed per filter output, beside the chain of
// dependent float additions that bounds them.
//
// fir sums its n products in one float accumulator in index order, so one
// output can never be faster than n dependent float additions: add_chain
// times exactly that floor over the same n. fir / add_chain near 1 means the
// shift and the multiplications hide behind the additions; the adaptive
// iteration (delay, fir, lms) adds one vectorisable pass over the window.
// fir_shift, fir_sum and lms time the pieces on their own.
#include "add_chain.h"
#include "perf_support.h"

#include "common/filters.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

using perf::float_array;
using perf::kInputMask;
using perf::kInputs;

std::int32_t length_of(const benchmark::State &state) {
  return static_cast<std::int32_t>(state.range(0));
}

void bm_fir(benchmark::State &state) {
  const std::int32_t n = length_of(state);
  float_array taps = perf::random_floats(n, 1);
  const float_array coef = perf::random_floats(n, 2);
  const float_array input = perf::random_floats(kInputs, 3);
  std::size_t i = 0;
  for (auto _ : state) {
    float y = fir(input[i++ & kInputMask], taps.get(), coef.get(), n);
    benchmark::DoNotOptimize(y);
  }
  // shift: n-1 floats read and written; sum: 2n floats read
  perf::report_per_sample(state, n, 16.0 * n);
}

void bm_add_chain(benchmark::State &state) {
  const std::int32_t n = length_of(state);
  const float_array values = perf::random_floats(n, 4);
  for (auto _ : state) {
    float sum = add_chain(values.get(), n);
    benchmark::DoNotOptimize(sum);
  }
  perf::report_per_sample(state, n, 4.0 * n);
}

// One iteration of adaptive_filter without its logging: the desired sample
// (a noisy sawtooth, drawn from a table here), the delay, fir, the error and
// lms, with the programs' step size.
void bm_adaptive_iteration(benchmark::State &state) {
  constexpr double mu = 1e-6;
  constexpr int period = 1499;
  const std::int32_t n = length_of(state);
  float_array taps(n);
  float_array coef(n);
  const float_array noise = perf::random_floats(kInputs, 5);
  float_array desired(kInputs);
  for (std::size_t k = 0; k < kInputs; ++k) {
    const float saw = static_cast<float>(k % period) / 1499.0f - 0.5f;
    desired[k] = noise[k] + saw;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const float d = desired[i++ & kInputMask];
    const float u = delay(d);
    const float y = fir(u, taps.get(), coef.get(), n);
    const float e = d - y;
    const auto step = static_cast<float>(static_cast<double>(e) * mu);
    lms(coef.get(), step, taps.get(), n);
  }
  benchmark::DoNotOptimize(coef[0]);
  // fir as above, then lms reads 2n floats and writes n
  perf::report_per_sample(state, n, 28.0 * n);
}

// The block move of fir alone.
void bm_fir_shift(benchmark::State &state) {
  const std::int32_t n = length_of(state);
  float_array taps = perf::random_floats(n, 1);
  for (auto _ : state) {
    float *t = taps.get();
    benchmark::DoNotOptimize(t);
    std::memmove(t + 1, t, static_cast<std::size_t>(n - 1) * sizeof(float));
    benchmark::ClobberMemory();
  }
  perf::report_per_sample(state, n, 8.0 * (n - 1));
}

// The in-order sum of fir alone.
void bm_fir_sum(benchmark::State &state) {
  const std::int32_t n = length_of(state);
  const float_array taps = perf::random_floats(n, 1);
  const float_array coef = perf::random_floats(n, 2);
  for (auto _ : state) {
    float y = dot_in_order(taps.get(), coef.get(), n);
    benchmark::DoNotOptimize(y);
  }
  perf::report_per_sample(state, n, 8.0 * n);
}

// lms alone, with steps of alternating sign so the coefficients stay put.
void bm_lms(benchmark::State &state) {
  const std::int32_t n = length_of(state);
  const float_array taps = perf::random_floats(n, 1);
  float_array coef = perf::random_floats(n, 2);
  float step = 1e-6f;
  for (auto _ : state) {
    lms(coef.get(), step, taps.get(), n);
    step = -step;
  }
  benchmark::DoNotOptimize(coef[0]);
  perf::report_per_sample(state, n, 12.0 * n);
}

void register_all() {
  const struct {
    const char *name;
    void (*fn)(benchmark::State &);
  } cases[] = {
      {"fir", bm_fir},
      {"add_chain", bm_add_chain},
      {"adaptive_iteration", bm_adaptive_iteration},
      {"fir_shift", bm_fir_shift},
      {"fir_sum", bm_fir_sum},
      {"lms", bm_lms},
  };
  for (const auto &c : cases) {
    benchmark::RegisterBenchmark(c.name, c.fn)
        ->ArgName("n")
        ->Apply(perf::sweep_lengths)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
