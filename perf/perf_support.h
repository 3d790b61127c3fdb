// Helpers shared by the kernel benchmarks: filter lengths, aligned test data
// and the per-sample counters every benchmark reports.
#pragma once

#include <link.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace perf {

// The length the programs use, and the sweep around it.
constexpr std::int64_t kTaps = 100000;
inline void sweep_lengths(benchmark::internal::Benchmark *b) {
  for (const std::int64_t n : {1000, 3000, 10000, 30000, 100000, 300000, 1000000}) {
    b->Arg(n);
  }
}

// Inputs are drawn from a short table indexed by iteration; its size is a
// power of two so that the index is a mask.
constexpr std::size_t kInputs = 4096;
constexpr std::size_t kInputMask = kInputs - 1;

// Float arrays aligned to a cache line, as the programs' static arrays are
// (give or take), so the results do not depend on where malloc put them.
struct float_array {
  struct release {
    void operator()(float *p) const { std::free(p); }
  };
  std::unique_ptr<float[], release> data;

  explicit float_array(std::size_t count) {
    const std::size_t bytes = (count * sizeof(float) + 63) / 64 * 64;
    data.reset(static_cast<float *>(std::aligned_alloc(64, bytes)));
    if (!data) throw std::bad_alloc();
    for (std::size_t i = 0; i < count; ++i) data[i] = 0.0f;
  }
  float *get() { return data.get(); }
  const float *get() const { return data.get(); }
  float &operator[](std::size_t i) { return data[i]; }
  const float &operator[](std::size_t i) const { return data[i]; }
};

// Uniform in [-0.5, 0.5): no zeros to speak of, no denormals, and sums of a
// million of them stay far from overflow.
inline float_array random_floats(std::size_t count, unsigned seed) {
  float_array a(count);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (std::size_t i = 0; i < count; ++i) a[i] = dist(gen);
  return a;
}

// A ring of n taps holding random samples (both halves equal, as pushing
// keeps them), random coefficients and a table of input samples.
// Lengths and positions are std::int64_t, keltra's sample_count.
struct ring_data {
  std::int64_t n;
  float_array ring;
  float_array coef;
  float_array input;
  std::int64_t pos = 0;

  explicit ring_data(std::int64_t taps)
      : n(taps),
        ring(2 * static_cast<std::size_t>(taps)),
        coef(random_floats(static_cast<std::size_t>(taps), 11)),
        input(random_floats(kInputs, 12)) {
    const float_array half = random_floats(static_cast<std::size_t>(taps), 13);
    for (std::int64_t j = 0; j < n; ++j) {
      ring[j] = half[j];
      ring[j + n] = half[j];
    }
  }
};

// The paths of the shared objects loaded in the process whose names contain
// part.
inline std::vector<std::string> loaded_libraries(const char *part) {
  struct search {
    const char *part;
    std::vector<std::string> found;
  } s{part, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *out) {
        auto *wanted = static_cast<search *>(out);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find(wanted->part) != std::string::npos) wanted->found.push_back(name);
        return 0;
      },
      &s);
  return s.found;
}

// One filter output per iteration: items/s is samples/s, the real time is
// nanoseconds per sample. "n" repeats the filter length as a plain number
// so that reports need not parse benchmark names.
inline void report_per_sample(benchmark::State &state, std::int64_t n,
                              double bytes_per_sample) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetItemsProcessed(iterations);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(bytes_per_sample * static_cast<double>(iterations)));
  state.counters["n"] = benchmark::Counter(static_cast<double>(n));
}

}  // namespace perf
