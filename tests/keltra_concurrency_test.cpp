// Calls on different rings and arrays from several threads at once give
// bit for bit what the same calls give one after another.
#include <keltra/keltra.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// One filter's whole job: an adaptive FIR loop over its own ring, then a
// correlation and the level-1 routines over its own arrays. Every result
// goes into `results`. The arrays are allocated once and reused by every
// run, so a serial and a concurrent run see the same addresses and
// alignment, and OpenBLAS has no reason to sum in a different order.
class Job {
 public:
  Job(unsigned seed, sample_count taps)
      : n_(taps),
        ring_(static_cast<std::size_t>(2 * taps)),
        coef_(static_cast<std::size_t>(taps)),
        input_(kIterations),
        desired_(kIterations),
        cor_(kMaxLag + 1),
        scratch_(kIterations) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float &v : input_) v = dist(engine);
    for (std::size_t t = 0; t < kIterations; ++t)
      desired_[t] = 0.5f * input_[t] + (t >= 3 ? 0.25f * input_[t - 3] : 0.0f);
  }

  void run() {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    std::fill(coef_.begin(), coef_.end(), 0.0f);
    sample_count pos = 0;
    results.clear();
    const float mu = 0.5f / static_cast<float>(n_);
    for (std::size_t t = 0; t < kIterations; ++t) {
      const float y = keltra_fir(input_[t], ring_.data(), coef_.data(), n_, &pos);
      keltra_lms(coef_.data(), mu * (desired_[t] - y), ring_.data(), n_, pos);
      results.push_back(y);
    }
    results.insert(results.end(), coef_.begin(), coef_.end());
    results.push_back(keltra_get_fir_lms_buf(ring_.data(), 1, n_, pos));

    const auto len = static_cast<sample_count>(kIterations);
    keltra_cor(input_.data(), desired_.data(), cor_.data(), len, kMaxLag);
    results.insert(results.end(), cor_.begin(), cor_.end());

    keltra_scopy(len, desired_.data(), scratch_.data());
    keltra_saxpy(len, -0.5f, input_.data(), scratch_.data());
    keltra_sscal(len, 4.0f, scratch_.data());
    results.push_back(keltra_sdot(len, scratch_.data(), input_.data()));
    results.push_back(keltra_snrm2(len, scratch_.data()));
    results.push_back(keltra_sasum(len, scratch_.data()));
  }

  std::vector<float> results;

 private:
  static constexpr std::size_t kIterations = 3000;
  static constexpr sample_count kMaxLag = 24;

  sample_count n_;
  std::vector<float> ring_, coef_, input_, desired_, cor_, scratch_;
};

TEST(KeltraConcurrency, ParallelCallsOnSeparateArraysMatchSerialBitwise) {
  constexpr unsigned kThreads = 8;
  std::vector<Job> jobs;
  for (unsigned i = 0; i < kThreads; ++i) jobs.emplace_back(100 + i, 61 + 37 * i);

  std::vector<std::vector<float>> serial;
  for (Job &job : jobs) {
    job.run();
    serial.push_back(job.results);
  }

  for (int round = 0; round < 3; ++round) {
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (Job &job : jobs) {
      threads.emplace_back([&ready, &job] {
        // Start together so that the calls really overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        job.run();
      });
    }
    for (std::thread &t : threads) t.join();

    for (unsigned i = 0; i < kThreads; ++i) {
      const std::vector<float> &got = jobs[i].results;
      ASSERT_EQ(got.size(), serial[i].size());
      for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(std::memcmp(&got[j], &serial[i][j], sizeof(float)), 0)
            << "round " << round << ", job " << i << ", result " << j << ": " << got[j]
            << " vs " << serial[i][j];
      }
    }
  }
}

}  // namespace
