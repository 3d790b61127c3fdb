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

}  // namespace keltra_test
