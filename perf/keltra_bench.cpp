// The library's streaming kernels timed per sample, each beside the bare CBLAS
// call it wraps on the same data, and their scaling with OpenBLAS's threads.
//
// Every benchmark walks a doubled ring of n taps with a moving position, as a
// program does: one iteration is one sample. The bare calls get the same
// windows and the same position bookkeeping in the loop, so the difference
// between a kernel and its bare call is what the library adds (the call, the
// two stores of the new sample, its own position arithmetic).
//
//   keltra_fir        / cblas_sdot           one output
//   keltra_lms        / cblas_saxpy          one coefficient update
//   keltra_fir_lms    / cblas_sdot_saxpy     one adaptive step
//   *_threads                                the three kernels at n = 100000
//                                            for 1 .. nprocs OpenBLAS threads
#include "perf_support.h"

#include <keltra/keltra.h>

#include <cblas.h>
#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifndef KELTRA_PERF_OPENBLAS_VARIANT
#error "the build names the OpenBLAS variant it links (serial, pthread or openmp)"
#endif

namespace {

using perf::float_array;
using perf::kInputMask;
using perf::kInputs;
using perf::ring_data;

constexpr blasint unit = 1;
constexpr double kMu = 1e-6;  // the programs' LMS step size

// The position after a push at p: one step down, wrapping to n - 1.
sample_count step_back(sample_count p, sample_count n) { return p == 0 ? n - 1 : p - 1; }

void report(benchmark::State &state, sample_count n, double bytes_per_sample) {
  perf::report_per_sample(state, n, bytes_per_sample);
  state.counters["blas_threads"] =
      benchmark::Counter(static_cast<double>(keltra_get_num_threads()));
}

// ---- one output -----------------------------------------------------------

void bm_keltra_fir(benchmark::State &state) {
  ring_data r(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    float y = keltra_fir(r.input[i++ & kInputMask], r.ring.get(), r.coef.get(), r.n, &r.pos);
    benchmark::DoNotOptimize(y);
  }
  report(state, r.n, 8.0 * static_cast<double>(r.n) + 8.0);
}

void bm_cblas_sdot(benchmark::State &state) {
  ring_data r(state.range(0));
  for (auto _ : state) {
    float y = cblas_sdot(r.n, r.ring.get() + r.pos, unit, r.coef.get(), unit);
    benchmark::DoNotOptimize(y);
    r.pos = step_back(r.pos, r.n);
  }
  report(state, r.n, 8.0 * static_cast<double>(r.n));
}

// ---- one coefficient update ---------------------------------------------
// Steps of alternating sign keep the coefficients where they started.

void bm_keltra_lms(benchmark::State &state) {
  ring_data r(state.range(0));
  float step = 1e-6f;
  for (auto _ : state) {
    keltra_lms(r.coef.get(), step, r.ring.get(), r.n, r.pos);
    step = -step;
    r.pos = step_back(r.pos, r.n);
  }
  benchmark::DoNotOptimize(r.coef[0]);
  report(state, r.n, 12.0 * static_cast<double>(r.n));
}

void bm_cblas_saxpy(benchmark::State &state) {
  ring_data r(state.range(0));
  float step = 1e-6f;
  sample_count newest = 1 % r.n;  // the window keltra_lms uses at pos 0
  for (auto _ : state) {
    cblas_saxpy(r.n, step, r.ring.get() + newest, unit, r.coef.get(), unit);
    step = -step;
    newest = step_back(newest, r.n);
  }
  benchmark::DoNotOptimize(r.coef[0]);
  report(state, r.n, 12.0 * static_cast<double>(r.n));
}

// ---- one adaptive step: output, error, update ------------------------------

void bm_keltra_fir_lms(benchmark::State &state) {
  ring_data r(state.range(0));
  const float_array desired = perf::random_floats(kInputs, 14);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & kInputMask;
    const float y = keltra_fir(r.input[k], r.ring.get(), r.coef.get(), r.n, &r.pos);
    const auto step = static_cast<float>(static_cast<double>(desired[k] - y) * kMu);
    keltra_lms(r.coef.get(), step, r.ring.get(), r.n, r.pos);
  }
  benchmark::DoNotOptimize(r.coef[0]);
  report(state, r.n, 20.0 * static_cast<double>(r.n) + 8.0);
}

void bm_cblas_sdot_saxpy(benchmark::State &state) {
  ring_data r(state.range(0));
  const float_array desired = perf::random_floats(kInputs, 14);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ & kInputMask;
    float *window = r.ring.get() + r.pos;
    const float y = cblas_sdot(r.n, window, unit, r.coef.get(), unit);
    const auto step = static_cast<float>(static_cast<double>(desired[k] - y) * kMu);
    cblas_saxpy(r.n, step, window, unit, r.coef.get(), unit);
    r.pos = step_back(r.pos, r.n);
  }
  benchmark::DoNotOptimize(r.coef[0]);
  report(state, r.n, 20.0 * static_cast<double>(r.n));
}

// ---- thread sweep ----------------------------------------------------------

// Runs a kernel benchmark with state.range(1) OpenBLAS threads and puts the
// previous count back afterwards. A serial OpenBLAS ignores the request,
// which its blas_threads counter then shows.
template <void (*Kernel)(benchmark::State &)>
void with_blas_threads(benchmark::State &state) {
  const std::int32_t before = keltra_get_num_threads();
  keltra_set_num_threads(static_cast<std::int32_t>(state.range(1)));
  Kernel(state);
  keltra_set_num_threads(before);
}

// ---- context ---------------------------------------------------------------

// The variant behind each value of openblas_get_parallel().
const char *parallel_name(int parallel) {
  static const char *const names[] = {"serial", "pthread", "openmp"};
  return parallel >= 0 && parallel < 3 ? names[parallel] : "unknown";
}

// Adds the OpenBLAS in use to the benchmark context; false, with a message,
// if it is not the one variant this build was configured for.
bool describe_openblas() {
  const std::string variant = KELTRA_PERF_OPENBLAS_VARIANT;
  const int parallel = openblas_get_parallel();
  // Every OpenBLAS the process has loaded (there must be exactly one).
  const std::vector<std::string> libraries = perf::loaded_libraries("libopenblas");
  std::string joined;
  for (const auto &l : libraries) joined += (joined.empty() ? "" : " ") + l;

  if (variant != parallel_name(parallel) || libraries.size() != 1) {
    std::fprintf(stderr,
                 "keltra_bench: built for the %s OpenBLAS, but the process runs %s "
                 "(openblas_get_parallel() = %d; loaded: %s)\n",
                 variant.c_str(), parallel_name(parallel), parallel,
                 joined.empty() ? "none found" : joined.c_str());
    return false;
  }
  benchmark::AddCustomContext("openblas_variant", variant);
  benchmark::AddCustomContext("openblas_parallel",
                              std::to_string(parallel) + " (" + parallel_name(parallel) + ")");
  benchmark::AddCustomContext("openblas_config", openblas_get_config());
  benchmark::AddCustomContext("openblas_corename", openblas_get_corename());
  benchmark::AddCustomContext("openblas_library", joined);
  benchmark::AddCustomContext("openblas_num_threads", std::to_string(keltra_get_num_threads()));
  benchmark::AddCustomContext("openblas_num_procs", std::to_string(keltra_get_num_procs()));
  return true;
}

// The thread counts swept: 1 .. the processors OpenBLAS sees. A serial
// OpenBLAS says 1 whatever the machine; it then gets the processors this
// process may run on, so both builds are swept over the same counts and the
// serial one shows that asking for more threads changes nothing.
std::int64_t thread_sweep_limit() {
  std::int64_t limit = keltra_get_num_procs();
  if (openblas_get_parallel() == 0) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      limit = std::max<std::int64_t>(limit, CPU_COUNT(&allowed));
    }
  }
  return std::max<std::int64_t>(limit, 1);
}

void register_all() {
  const struct {
    const char *name;
    void (*sweep)(benchmark::State &);
    void (*threads)(benchmark::State &);  // null: no thread sweep
  } cases[] = {
      {"keltra_fir", bm_keltra_fir, with_blas_threads<bm_keltra_fir>},
      {"cblas_sdot", bm_cblas_sdot, nullptr},
      {"keltra_lms", bm_keltra_lms, with_blas_threads<bm_keltra_lms>},
      {"cblas_saxpy", bm_cblas_saxpy, nullptr},
      {"keltra_fir_lms", bm_keltra_fir_lms, with_blas_threads<bm_keltra_fir_lms>},
      {"cblas_sdot_saxpy", bm_cblas_sdot_saxpy, nullptr},
  };
  for (const auto &c : cases) {
    benchmark::RegisterBenchmark(c.name, c.sweep)
        ->ArgName("n")
        ->Apply(perf::sweep_lengths)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
  }

  std::vector<std::int64_t> threads;
  for (std::int64_t t = 1; t <= thread_sweep_limit(); ++t) threads.push_back(t);
  for (const auto &c : cases) {
    if (!c.threads) continue;
    benchmark::RegisterBenchmark((std::string(c.name) + "_threads").c_str(), c.threads)
        ->ArgNames({"n", "blas_threads"})
        ->ArgsProduct({{perf::kTaps}, threads})
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!describe_openblas()) return 2;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
