// The ring kernels per call, at a short filter (16 taps, where the call and
// its argument checks are a visible part of the time) and at the programs'
// 100000 taps (where the BLAS call is all of it).
//
// Only libkeltra is called, through its exported names, so the same binary
// times another build of the library when the loader is pointed at it
// (LD_LIBRARY_PATH goes before the RUNPATH): scripts/perf_guard.sh compares
// two builds that way. The library actually loaded is in the context.
#include "perf_support.h"

#include <keltra/keltra.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <utility>

namespace {

using perf::kInputMask;
using perf::ring_data;

void bm_fir(benchmark::State &state) {
  ring_data r(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    float y = keltra_fir(r.input[i++ & kInputMask], r.ring.get(), r.coef.get(), r.n, &r.pos);
    benchmark::DoNotOptimize(y);
  }
  perf::report_per_sample(state, r.n, 8.0 * static_cast<double>(r.n));
}

void bm_put_lms_buf(benchmark::State &state) {
  ring_data r(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    keltra_put_lms_buf(r.input[i++ & kInputMask], r.ring.get(), r.n, &r.pos);
  }
  benchmark::DoNotOptimize(r.ring[0]);
  perf::report_per_sample(state, r.n, 8.0);
}

void bm_get_fir_lms_buf(benchmark::State &state) {
  ring_data r(state.range(0));
  sample_count k = 0;
  for (auto _ : state) {
    float x = keltra_get_fir_lms_buf(r.ring.get(), k, r.n, r.pos);
    benchmark::DoNotOptimize(x);
    k = k + 1 == r.n ? 0 : k + 1;
  }
  perf::report_per_sample(state, r.n, 4.0);
}

// Steps of alternating sign keep the coefficients where they started.
void bm_lms(benchmark::State &state) {
  ring_data r(state.range(0));
  float step = 1e-6f;
  for (auto _ : state) {
    keltra_lms(r.coef.get(), step, r.ring.get(), r.n, r.pos);
    step = -step;
    r.pos = r.pos == 0 ? r.n - 1 : r.pos - 1;
  }
  benchmark::DoNotOptimize(r.coef[0]);
  perf::report_per_sample(state, r.n, 12.0 * static_cast<double>(r.n));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string keltra_library;
  for (const auto &l : perf::loaded_libraries("libkeltra")) {
    keltra_library += (keltra_library.empty() ? "" : " ") + l;
  }
  benchmark::AddCustomContext("keltra_library", keltra_library);
  for (const auto &[name, fn] : {std::pair{"keltra_fir", bm_fir},
                                 std::pair{"keltra_put_lms_buf", bm_put_lms_buf},
                                 std::pair{"keltra_get_fir_lms_buf", bm_get_fir_lms_buf},
                                 std::pair{"keltra_lms", bm_lms}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->ArgName("n")
        ->Arg(16)
        ->Arg(perf::kTaps)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
