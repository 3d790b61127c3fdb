// The engines' arrays: zeroed and aligned however their memory was had
// (fresh, or a mapping kept from an array released before), and never one
// mapping for two arrays, across threads and past the limit of what is kept.
#include "common/aligned.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using keltra::aligned_array;

constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;

struct size_case {
  std::size_t bytes;
};

std::string describe(const size_case &c) { return "bytes_" + std::to_string(c.bytes); }

void PrintTo(const size_case &c, std::ostream *os) { *os << describe(c); }

bool all_zero(const aligned_array<std::uint8_t> &a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

void fill(aligned_array<std::uint8_t> &a, std::uint8_t v) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = v;
}

class AlignedArraySizes : public ::testing::TestWithParam<size_case> {};

// Two arrays of one size at a time, written all over and released, three
// times over: each comes zeroed, aligned (large ones on 2 MiB), and apart
// from the other; one allocated for overwriting in between changes none of
// that for the next.
TEST_P(AlignedArraySizes, ComeZeroedAlignedAndApartWhenTheirMemoryIsReused) {
  const std::size_t bytes = GetParam().bytes;
  for (int round = 0; round < 3; ++round) {
    aligned_array<std::uint8_t> a, b;
    ASSERT_TRUE(a.allocate(bytes) && b.allocate(bytes));
    for (const aligned_array<std::uint8_t> *x : {&a, &b}) {
      ASSERT_EQ(x->size(), bytes);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x->data()) % keltra::kArrayAlignment, 0u);
      if (bytes >= 2 * kMiB) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x->data()) % (2 * kMiB), 0u);
      }
      ASSERT_TRUE(all_zero(*x)) << "round " << round;
    }
    fill(a, 0xa5);
    fill(b, 0x5a);
    for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(a[i], 0xa5) << "byte " << i;
    aligned_array<std::uint8_t> c;
    ASSERT_TRUE(c.allocate_for_overwrite(bytes));
    ASSERT_EQ(c.size(), bytes);
    fill(c, 0x3c);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AlignedArraySizes,
    ::testing::Values(size_case{64 * kKiB - 64}, size_case{64 * kKiB}, size_case{kMiB + 64},
                      size_case{2 * kMiB}, size_case{2 * kMiB + 4 * kKiB + 64},
                      size_case{5 * kMiB}),
    [](const ::testing::TestParamInfo<size_case> &param) { return describe(param.param); });

// More memory than is kept, in sizes of their own, released and made again
// newest first: the latest mappings are reused, the oldest were let go, and
// every array comes zeroed.
TEST(AlignedArray, StaysZeroedPastTheLimitOfKeptMemory) {
  std::vector<std::size_t> sizes;
  for (std::size_t k = 0; k < 24; ++k) sizes.push_back(3 * kMiB + k * 4 * kKiB);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::reverse(sizes.begin(), sizes.end());
    for (std::size_t bytes : sizes) {
      aligned_array<std::uint8_t> a;
      ASSERT_TRUE(a.allocate(bytes));
      ASSERT_TRUE(all_zero(a)) << "round " << round << ", " << bytes << " bytes";
      fill(a, 0xff);
    }
  }
}

// Memory kept from released arrays still counts as the process's own; a
// size that fits only once it is given back is not refused: in a child
// under an address-space limit 24 MiB above what it has mapped, 40 MiB
// released and kept, 32 MiB are still possible and allocated.
TEST(AlignedArray, KeptMemoryIsGivenBackUnderAnAddressSpaceLimit) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    {
      aligned_array<std::uint8_t> kept;
      if (!kept.allocate(40 * kMiB)) _exit(3);
    }
    long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const struct rlimit limit {mapped + 24 * kMiB, mapped + 24 * kMiB};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    if (!keltra::memory_could_exist(32.0 * kMiB)) _exit(1);
    aligned_array<std::uint8_t> fresh;
    _exit(fresh.allocate(32 * kMiB) && all_zero(fresh) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "refused as if the kept memory were in use";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Threads making and releasing arrays of the same sizes at once each find
// their own array zeroed and keep what they write in it.
TEST(AlignedArray, ThreadsNeverShareAMapping) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < 100; ++r) {
        aligned_array<std::uint8_t> a;
        if (!a.allocate(r % 2 == 0 ? 128 * kKiB : 2 * kMiB) || !all_zero(a)) {
          ++failures[t];
          continue;
        }
        const std::uint8_t mark = static_cast<std::uint8_t>(t + 1);
        fill(a, mark);
        std::this_thread::yield();
        for (std::size_t i = 0; i < a.size(); i += 4096) {
          if (a[i] != mark) {
            ++failures[t];
            break;
          }
        }
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
