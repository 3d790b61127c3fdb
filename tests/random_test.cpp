// The programs' pseudo-random generator.
#include "common/random.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Rand15, FollowsTheCStandardExampleGenerator) {
  rand15_state = 1;
  // The recurrence, in 64-bit arithmetic reduced by hand modulo 2^32.
  std::uint64_t state = 1;
  for (int draw = 0; draw < 1000; ++draw) {
    state = (state * 1103515245ULL + 12345ULL) % 4294967296ULL;
    const int expected = static_cast<int>((state / 65536) % 32768);
    ASSERT_EQ(rand15(), expected) << "draw " << draw;
  }
}

TEST(Rand15, FirstDrawsFromStateOne) {
  // The well-known opening of this generator's sequence from seed 1.
  rand15_state = 1;
  for (const int expected : {16838, 5758, 10113, 17515, 31051}) EXPECT_EQ(rand15(), expected);
}

}  // namespace
