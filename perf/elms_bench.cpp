// The exact LMS engine against the ring pair it reproduces (keltra_fir +
// keltra_lms, as adaptive_filter_keltra runs them), on the adaptive
// workload's signals: a noisy sawtooth learnt from its copy delayed by 100
// samples, with the workload's step size.
//
//   workload/ring_pair                 300000 samples, 100000 taps
//   workload/elms/threads:T            the same through keltra_elms with T
//                                      threads, T = 1 .. the cores this
//                                      process may use; fed in chunks of
//                                      4000 samples as the program feeds it
//   per_n/ring_pair/n:N                against the filter length N, over
//   per_n/elms/threads:T/n:N           enough samples for a steady figure;
//                                      T = 1 and auto (threads = 0: one per
//                                      core, fewer for short filters)
//
// Every benchmark reports the counter "seconds_per_workload": its time per
// sample times 300000, the workload's length, so that figures for every n
// and both kernels read as seconds of a whole run.
#include "adaptive_signals.h"
#include "perf_support.h"

#include <keltra/elms.h>
#include <keltra/keltra.h>

#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kWorkload = 300000;  // samples of the adaptive workload
constexpr double kMu = 1e-6;
constexpr int kChunk = 4000;

// The adaptive workload's desired signal and the filter input made from it.
const adaptive_signals &workload_signals() {
  static const adaptive_signals s = make_adaptive_signals(static_cast<int>(kWorkload));
  return s;
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

void report(benchmark::State &state, std::int64_t n, std::int64_t samples) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * samples);
  state.counters["n"] = benchmark::Counter(static_cast<double>(n));
  state.counters["seconds_per_workload"] = benchmark::Counter(
      static_cast<double>(samples) / static_cast<double>(kWorkload),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_ring_pair(benchmark::State &state, std::int64_t n, std::int64_t samples) {
  const adaptive_signals &s = workload_signals();
  std::vector<float> ring(2 * static_cast<std::size_t>(n)), coef(static_cast<std::size_t>(n));
  std::vector<float> out(static_cast<std::size_t>(samples));
  for (auto _ : state) {
    std::fill(ring.begin(), ring.end(), 0.0f);
    std::fill(coef.begin(), coef.end(), 0.0f);
    sample_count pos = 0;
    for (std::int64_t i = 0; i < samples; ++i) {
      const float y = keltra_fir(s.input[i], ring.data(), coef.data(), n, &pos);
      const auto step = static_cast<float>(static_cast<double>(s.desired[i] - y) * kMu);
      keltra_lms(coef.data(), step, ring.data(), n, pos);
      out[i] = y;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, n, samples);
}

void run_elms(benchmark::State &state, std::int64_t n, std::int64_t samples, int threads) {
  const adaptive_signals &s = workload_signals();
  keltra_elms *f = keltra_elms_create(n, static_cast<float>(kMu), threads);
  if (f == nullptr) {
    state.SkipWithError("keltra_elms_create failed");
    return;
  }
  std::vector<float> out(static_cast<std::size_t>(samples));
  for (auto _ : state) {
    keltra_elms_reset(f);
    for (std::int64_t at = 0; at < samples; at += kChunk) {
      const std::int64_t count = std::min<std::int64_t>(kChunk, samples - at);
      keltra_elms_process(s.input.data() + at, s.desired.data() + at, out.data() + at, count, f);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  keltra_elms_destroy(f);
  report(state, n, samples);
}

// About half a second of the ring pair per length, never more than the
// workload itself.
std::int64_t samples_for(std::int64_t n) {
  return std::clamp<std::int64_t>(2000000000 / n, 1000, kWorkload);
}

void register_all() {
  benchmark::RegisterBenchmark("workload/ring_pair",
                               [](benchmark::State &st) { run_ring_pair(st, perf::kTaps, kWorkload); })
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  for (int t = 1; t <= usable_cores(); ++t) {
    benchmark::RegisterBenchmark(("workload/elms/threads:" + std::to_string(t)).c_str(),
                                 [t](benchmark::State &st) {
                                   run_elms(st, perf::kTaps, kWorkload, t);
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  for (const std::int64_t n : {1000, 10000, 100000, 1000000}) {
    const std::string len = "/n:" + std::to_string(n);
    benchmark::RegisterBenchmark(("per_n/ring_pair" + len).c_str(),
                                 [n](benchmark::State &st) { run_ring_pair(st, n, samples_for(n)); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const int t : {1, 0}) {
      benchmark::RegisterBenchmark(
          ("per_n/elms/threads:" + (t == 0 ? std::string("auto") : std::to_string(t)) + len).c_str(),
          [n, t](benchmark::State &st) { run_elms(st, n, samples_for(n), t); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
