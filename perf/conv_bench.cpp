// The convolution engine on the FIR programs' workload (the same 100000
// coefficients and 300000 input samples from the programs' generator), beside
// zita-convolver and keltra_fir on the same data, plus sweeps over the block
// size and the filter length.
//
//   conv_workload/block:B/feed:F   the whole workload through keltra_conv_process
//                                  in calls of F samples; one iteration = 300000
//                                  samples, time = seconds for the workload
//   conv_block_sweep/block:B       the same, fed in calls of B
//   conv_length/n:N                block 64 fed in 64s, N taps, 300000 samples
//   conv_create/n:N                keltra_conv_create + destroy (plans cached)
//   zita_workload                  zita-convolver 4 at quantum 64, its worker
//                                  threads included (process CPU time); the
//                                  counter setup_s is its configure +
//                                  impdata_create + start_process
//   keltra_fir_workload            the workload through keltra_fir, sample by sample
//   keltra_fir_length/n:N          keltra_fir, one iteration = one sample
//
// Every workload benchmark also reports "error": the largest difference from
// the keltra_fir outputs over the workload, relative to their RMS, so a fast
// wrong result shows. `--first-setup=keltra|zita` times one setup in a fresh
// process instead (see first_setup).
#include "perf_support.h"

#include "common/random.h"
#include <keltra/conv.h>
#include <keltra/keltra.h>

#include <benchmark/benchmark.h>
#include <zita-convolver.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTaps = 100000;
constexpr std::size_t kLoop = 300000;

// The programs' data: the coefficients take the first kTaps draws of the
// generator, the inputs the next kLoop, each scaled as the programs do.
struct workload {
  std::vector<float> coef;
  std::vector<float> input;
  std::vector<float> reference;  // keltra_fir outputs
  double reference_rms = 0.0;

  // Only the draws, without the reference outputs.
  static workload draws() {
    workload w(0);
    rand15_state = 1;
    auto draw = [] { return static_cast<float>(rand15()) / 32767.0f - 0.5f; };
    for (std::size_t k = 0; k < kTaps; ++k) w.coef.push_back(draw());
    for (std::size_t i = 0; i < kLoop; ++i) w.input.push_back(draw());
    return w;
  }

  workload() : workload(draws()) {
    reference = fir_outputs(coef, input);
    double sum = 0.0;
    for (float y : reference) sum += double{y} * y;
    reference_rms = std::sqrt(sum / static_cast<double>(kLoop));
  }

  explicit workload(int) {}

  static std::vector<float> fir_outputs(const std::vector<float> &coef,
                                        const std::vector<float> &input) {
    const auto n = static_cast<sample_count>(coef.size());
    std::vector<float> ring(2 * coef.size(), 0.0f);
    std::vector<float> out(input.size());
    sample_count pos = 0;
    for (std::size_t i = 0; i < input.size(); ++i)
      out[i] = keltra_fir(input[i], ring.data(), coef.data(), n, &pos);
    return out;
  }

  double relative_error(const std::vector<float> &out) const {
    double worst = 0.0;
    for (std::size_t i = 0; i < kLoop; ++i)
      worst = std::max(worst, std::fabs(double{out[i]} - reference[i]));
    return worst / reference_rms;
  }
};

const workload &the_workload() {
  static const workload w;
  return w;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct conv_deleter {
  void operator()(keltra_conv *c) const { keltra_conv_destroy(c); }
};
using conv_ptr = std::unique_ptr<keltra_conv, conv_deleter>;

conv_ptr make_conv(const float *coef, std::size_t n, sample_count block) {
  conv_ptr conv(keltra_conv_create(coef, static_cast<sample_count>(n), block));
  if (!conv) std::perror("keltra_conv_create");
  return conv;
}

// The whole input through one engine in calls of `feed` samples.
void stream(keltra_conv *conv, const std::vector<float> &in, std::vector<float> &out,
            std::size_t feed) {
  for (std::size_t t = 0; t < in.size(); t += feed) {
    const std::size_t count = std::min(feed, in.size() - t);
    keltra_conv_process(in.data() + t, out.data() + t, static_cast<sample_count>(count), conv);
  }
}

void workload_seconds(benchmark::State &state, sample_count block, std::size_t feed) {
  const workload &w = the_workload();
  conv_ptr conv = make_conv(w.coef.data(), kTaps, block);
  if (!conv) {
    state.SkipWithError("keltra_conv_create failed");
    return;
  }
  std::vector<float> out(kLoop);
  for (auto _ : state) {
    keltra_conv_reset(conv.get());
    stream(conv.get(), w.input, out, feed);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["error"] = w.relative_error(out);
  state.counters["block"] = static_cast<double>(block);
  state.counters["feed"] = static_cast<double>(feed);
}

void bm_conv_workload(benchmark::State &state) {
  workload_seconds(state, state.range(0), static_cast<std::size_t>(state.range(1)));
}
BENCHMARK(bm_conv_workload)
    ->Name("conv_workload")
    ->ArgNames({"block", "feed"})
    ->Args({64, 64})
    ->Args({64, 1})
    ->Args({1024, 1024})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void bm_conv_block_sweep(benchmark::State &state) {
  workload_seconds(state, state.range(0), static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(bm_conv_block_sweep)
    ->Name("conv_block_sweep")
    ->ArgName("block")
    ->RangeMultiplier(2)
    ->Range(16, 8192)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A filter of n random taps over the workload's input, from a reset, in
// calls of `feed` samples on a block of `feed`.
void stream_from_reset(benchmark::State &state, std::size_t n, std::size_t feed,
                       unsigned seed) {
  const perf::float_array coef = perf::random_floats(n, seed);
  conv_ptr conv = make_conv(coef.get(), n, static_cast<sample_count>(feed));
  if (!conv) {
    state.SkipWithError("keltra_conv_create failed");
    return;
  }
  const workload &w = the_workload();
  std::vector<float> out(kLoop);
  for (auto _ : state) {
    keltra_conv_reset(conv.get());
    stream(conv.get(), w.input, out, feed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLoop));
}

// Lengths of the kernel sweeps; the coefficients are random, the inputs the
// workload's.
void bm_conv_length(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  stream_from_reset(state, n, 64, 21);
  state.counters["n"] = static_cast<double>(n);
}
BENCHMARK(bm_conv_length)
    ->Name("conv_length")
    ->ArgName("n")
    ->Apply(perf::sweep_lengths)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Filters shorter than a block (the direct-form head alone below 128 taps)
// beside a 2-second one at 48 kHz, the workload's input in calls of
// one block of `feed` samples from a reset (every call a whole block).
void bm_conv_short(benchmark::State &state) {
  stream_from_reset(state, static_cast<std::size_t>(state.range(0)),
                    static_cast<std::size_t>(state.range(1)), 23);
}
BENCHMARK(bm_conv_short)
    ->Name("conv_short")
    ->ArgNames({"n", "feed"})
    ->ArgsProduct({{1, 4, 16, 31, 64, 96000}, {64, 4096}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void bm_keltra_fir_length(benchmark::State &state) {
  const sample_count n = state.range(0);
  const perf::float_array coef = perf::random_floats(static_cast<std::size_t>(n), 21);
  perf::float_array ring(2 * static_cast<std::size_t>(n));
  const perf::float_array input = perf::random_floats(perf::kInputs, 22);
  sample_count pos = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        keltra_fir(input[i++ & perf::kInputMask], ring.get(), coef.get(), n, &pos));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["n"] = static_cast<double>(n);
}
BENCHMARK(bm_keltra_fir_length)->Name("keltra_fir_length")->ArgName("n")->Apply(perf::sweep_lengths);

void bm_keltra_fir_workload(benchmark::State &state) {
  const workload &w = the_workload();
  std::vector<float> out;
  for (auto _ : state) {
    out = workload::fir_outputs(w.coef, w.input);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["error"] = w.relative_error(out);
}
BENCHMARK(bm_keltra_fir_workload)
    ->Name("keltra_fir_workload")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void bm_conv_create(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const perf::float_array coef = perf::random_floats(n, 23);
  for (auto _ : state) {
    conv_ptr conv = make_conv(coef.get(), n, 64);
    benchmark::DoNotOptimize(conv.get());
  }
  state.counters["n"] = static_cast<double>(n);
}
BENCHMARK(bm_conv_create)
    ->Name("conv_create")
    ->ArgName("n")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// zita-convolver runs in periods of this many samples, its smallest partition.
constexpr unsigned kZitaQuantum = 64;

// configure + impdata_create + start_process; false on failure.
bool zita_setup(Convproc &zita, std::vector<float> &coef) {
  return zita.configure(1, 1, kTaps, kZitaQuantum, kZitaQuantum, Convproc::MAXPART, 0.0f) == 0 &&
         zita.impdata_create(0, 0, 1, coef.data(), 0, static_cast<int>(kTaps)) == 0 &&
         zita.start_process(0, SCHED_OTHER) == 0;
}

// zita's worker threads must reach their wait before the first period, or
// their partitions come out a few thousand samples early (seen with
// zita-convolver 4.0.3 on a loaded core); setup is timed without this.
void let_zita_threads_start() {
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// Its worker threads stop only once a period has run since start_process
// (a convolver that never processed waits for ever); then cleanup.
void zita_stop(Convproc &zita) {
  let_zita_threads_start();
  zita.process(true);
  zita.stop_process();
  while (!zita.check_stop()) sched_yield();
  zita.cleanup();
}

// zita-convolver at quantum and smallest partition 64 (the period a real-time
// host adds as latency), largest partition 8192 (its maximum), FFTW estimate
// plans (its default). Its worker
// threads compute the larger partitions; process(true) waits for them each
// period so that every output is complete, and the benchmark's CPU time is
// the whole process's, threads included. Each iteration sets the convolver
// up afresh (zita has no reset that keeps the filter); setup is timed apart.
void bm_zita_workload(benchmark::State &state) {
  const workload &w = the_workload();
  constexpr unsigned quantum = kZitaQuantum;
  std::vector<float> out(kLoop);
  std::vector<float> coef = w.coef;
  double setup_seconds = 0.0;
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto setup_start = std::chrono::steady_clock::now();
    Convproc zita;
    const bool ok = zita_setup(zita, coef);
    setup_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start)
                         .count();
    if (!ok) {
      state.SkipWithError("zita-convolver setup failed");
      state.ResumeTiming();
      break;
    }
    let_zita_threads_start();
    state.ResumeTiming();
    const double cpu_start = process_cpu_seconds();
    for (std::size_t t = 0; t < kLoop; t += quantum) {
      const std::size_t count = std::min<std::size_t>(quantum, kLoop - t);
      float *in = zita.inpdata(0);
      std::copy(w.input.begin() + t, w.input.begin() + t + count, in);
      std::fill(in + count, in + quantum, 0.0f);
      zita.process(true);
      std::copy(zita.outdata(0), zita.outdata(0) + count, out.begin() + t);
    }
    cpu_seconds += process_cpu_seconds() - cpu_start;
    state.PauseTiming();
    zita_stop(zita);
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["setup_s"] = setup_seconds / runs;
  state.counters["process_cpu_s"] = cpu_seconds / runs;
  state.counters["error"] = w.relative_error(out);
}
BENCHMARK(bm_zita_workload)
    ->Name("zita_workload")
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

// `conv_bench --first-setup=keltra|zita` prints the seconds of one setup of
// that engine for the workload's filter in this fresh process, where FFTW
// has planned nothing yet, and exits: what a program pays at start. The
// benchmarks proper see FFTW's planner warm.
int first_setup(const std::string &engine) {
  std::vector<float> coef = workload::draws().coef;
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  if (engine == "keltra") {
    ok = make_conv(coef.data(), kTaps, 64) != nullptr;
  } else if (engine == "zita") {
    Convproc zita;
    ok = zita_setup(zita, coef);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok) zita_stop(zita);
    if (ok) std::printf("%.6f\n", seconds);
    return ok ? 0 : 1;
  } else {
    std::fprintf(stderr, "conv_bench: --first-setup takes keltra or zita\n");
    return 2;
  }
  if (ok) std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  const std::string option = "--first-setup=";
  if (argc == 2 && std::string(argv[1]).rfind(option, 0) == 0)
    return first_setup(std::string(argv[1]).substr(option.size()));

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
