// Reading the two-column dump of the adaptive programs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keltra_test {

struct dump_row {
  std::string desired;  // the two fields as printed, padding included
  std::string output;
};

// Checks that dump is exactly `lines` lines of "%15.12f\t%15.12f\n" (each
// field right-aligned to at least 15 characters with 12 decimals) and hands
// back the fields.
::testing::AssertionResult parse_dump(const std::string &dump, std::size_t lines,
                                      std::vector<dump_row> *rows);

// The input is zero for the first 100 iterations, so the coefficients stay
// zero until the update of iteration 100: the output is exactly
// " 0.000000000000" on lines 1 to 101, and line 102 is the first that moves.
::testing::AssertionResult output_zero_until_first_update(const std::vector<dump_row> &rows);

// Checks that both dumps have the same desired column, line by line, and
// outputs no further apart than tolerance; *largest (if given) receives the
// largest output difference seen.
::testing::AssertionResult outputs_agree(const std::vector<dump_row> &own,
                                         const std::vector<dump_row> &lib, double tolerance,
                                         double *largest = nullptr);

}  // namespace keltra_test
