// The whole adaptive workload (300000 samples, 100000 taps) through the
// frequency-domain adaptive filter at three block sizes, and through
// keltra_fir + keltra_lms sample by sample as adaptive_filter_keltra runs
// it, in one run so that their ratio is measured under the same conditions.
//
// The signals are made in advance (as the program makes them, but outside
// the timing): what is timed is the filtering and learning alone. One
// iteration is one whole workload; its real time is the figure.
//
//   fdaf_workload/block:B     keltra_fdaf_process over the workload, block by
//                             block, the last block padded (engine creation
//                             not timed)
//   sample_lms_workload       keltra_fir + keltra_lms per sample
#include "adaptive_signals.h"

#include <keltra/fdaf.h>
#include <keltra/keltra.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kTaps = 100000;
constexpr int kLoop = 300000;
constexpr float kStep = 0.05f;

const adaptive_signals &signals() {
  static const adaptive_signals s = make_adaptive_signals(kLoop);
  return s;
}

void bm_fdaf_workload(benchmark::State &state) {
  const adaptive_signals &s = signals();
  const auto block = static_cast<int>(state.range(0));
  std::vector<float> y(kLoop);
  for (auto _ : state) {
    state.PauseTiming();
    keltra_fdaf *f = keltra_fdaf_create(kTaps, block, kStep);
    if (f == nullptr) {
      state.SkipWithError("keltra_fdaf_create failed");
      break;
    }
    state.ResumeTiming();
    process_fdaf(s, block, f, y.data());
    benchmark::DoNotOptimize(y.data());
    state.PauseTiming();
    keltra_fdaf_destroy(f);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLoop);
}

void bm_sample_lms_workload(benchmark::State &state) {
  const adaptive_signals &s = signals();
  for (auto _ : state) {
    std::vector<float> y = run_sample_lms(s, kTaps);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLoop);
}

}  // namespace

BENCHMARK(bm_fdaf_workload)
    ->Name("fdaf_workload")
    ->ArgName("block")
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bm_sample_lms_workload)
    ->Name("sample_lms_workload")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
