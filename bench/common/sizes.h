// Sizes shared by the benchmark programs.
#pragma once

#include <cstdint>

// The shipped programs always run 300000 iterations of a 100000-tap filter.
// Only the test suite compiles small fixture builds of the same sources, by
// defining these two macros; nothing else can change them.
#ifdef KELTRA_FIXTURE_TAP
constexpr std::int32_t TAP = KELTRA_FIXTURE_TAP;
#else
constexpr std::int32_t TAP = 100000;
#endif

#ifdef KELTRA_FIXTURE_LOOP
constexpr std::int32_t LOOP = KELTRA_FIXTURE_LOOP;
#else
constexpr std::int32_t LOOP = 300000;
#endif

constexpr std::int32_t PROGRESS_EVERY = 4000;
