/*
 * Checks the adaptive programs' dump text and compares two dumps. field_length recognises one
 * fixed-width number, and parse_dump splits each line into two such fields separated by a tab,
 * keeping them as strings. The two remaining checks work on those rows: one tests the output
 * column's opening zeros, the other compares two runs numerically. Keeping the fields as text lets
 * padding and exact digits be compared byte for byte.
 */
#include "support/dump_format.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace keltra_test {
namespace {

// One "%15.12f" field at text[at]: the number -?[0-9]+\.[0-9]{12}, padded on
// the left with spaces to 15 characters when it is shorter. Returns the
// length of the field, 0 if there is none.
std::size_t field_length(const std::string &text, std::size_t at) {
  // Counts consecutive digits starting at from without moving pos.
  auto digits = [&text](std::size_t from) {
    std::size_t to = from;
    while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to]))) ++to;
    return to - from;
  };
  std::size_t pos = at;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const std::size_t padding = pos - at;
  const std::size_t number = pos;
  if (pos < text.size() && text[pos] == '-') ++pos;
  const std::size_t whole = digits(pos);
  // At least one digit must come before the point, so ".5" or a lone "-" is rejected.
  if (whole == 0) return 0;
  pos += whole;
  if (pos >= text.size() || text[pos] != '.') return 0;
  ++pos;
  if (digits(pos) != 12) return 0;
  pos += 12;
  const std::size_t number_length = pos - number;
  // The padding must be exactly what a 15-wide field produces. " 0.000000000000" has a
  // 14-character number and needs 1 space. "-12.000000000000" has 16 characters and needs none, so
  // any leading space before it fails.
  if (padding != (number_length < 15 ? 15 - number_length : 0)) return 0;
  // The returned length includes the padding, so the caller can step over the whole field.
  return pos - at;
}

}  // namespace

::testing::AssertionResult parse_dump(const std::string &dump, std::size_t lines,
                                      std::vector<dump_row> *rows) {
  rows->clear();
  rows->reserve(lines);
  std::size_t begin = 0;
  while (begin < dump.size()) {
    const std::size_t end = dump.find('\n', begin);
    // A last line without a newline fails, so the dump must end in '\n'. An empty dump yields zero
    // rows and fails only on the count.
    if (end == std::string::npos) {
      return ::testing::AssertionFailure()
             << "line " << rows->size() + 1 << " has no newline: \"" << dump.substr(begin) << "\"";
    }
    const std::size_t first = field_length(dump, begin);
    const std::size_t tab = begin + first;
    // The second field is tried only if the first one parsed and is followed by a tab. Reading
    // dump[tab] stays in range because a field never contains the newline found at end.
    const std::size_t second = first == 0 || dump[tab] != '\t' ? 0 : field_length(dump, tab + 1);
    // Requiring the second field to end exactly at the newline rejects any trailing text on the
    // line.
    if (second == 0 || tab + 1 + second != end) {
      return ::testing::AssertionFailure()
             << "line " << rows->size() + 1 << " is not \"%15.12f\\t%15.12f\": \""
             << dump.substr(begin, end - begin) << "\"";
    }
    rows->push_back({dump.substr(begin, first), dump.substr(tab + 1, second)});
    begin = end + 1;
  }
  // The line count is checked only after every line has parsed, so format errors are reported
  // before a wrong count.
  if (rows->size() != lines) {
    return ::testing::AssertionFailure() << rows->size() << " lines instead of " << lines;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult output_zero_until_first_update(const std::vector<dump_row> &rows) {
  const std::string zero = " 0.000000000000";
  if (rows.size() < 102) {
    return ::testing::AssertionFailure() << "only " << rows.size() << " lines";
  }
  for (std::size_t line = 1; line <= 101; ++line) {
    // The comparison is textual, so "-0.000000000000" does not count as zero.
    if (rows[line - 1].output != zero) {
      return ::testing::AssertionFailure()
             << "line " << line << " has output \"" << rows[line - 1].output << "\"";
    }
  }
  if (rows[101].output == zero) {
    return ::testing::AssertionFailure() << "line 102 still has output zero";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult outputs_agree(const std::vector<dump_row> &own,
                                         const std::vector<dump_row> &lib, double tolerance,
                                         double *largest) {
  if (own.size() != lib.size()) {
    return ::testing::AssertionFailure() << own.size() << " lines against " << lib.size();
  }
  double widest = 0.0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    // The desired columns must match as text, so both runs must have printed identical desired
    // values.
    if (lib[i].desired != own[i].desired) {
      return ::testing::AssertionFailure() << "line " << i + 1 << ": desired " << own[i].desired
                                           << " against " << lib[i].desired;
    }
    const double a = std::strtod(own[i].output.c_str(), nullptr);
    const double b = std::strtod(lib[i].output.c_str(), nullptr);
    // The widest gap so far is kept, but an early failure returns without writing *largest.
    widest = std::fmax(widest, std::fabs(a - b));
    if (std::fabs(a - b) > tolerance) {
      return ::testing::AssertionFailure() << "line " << i + 1 << ": output " << own[i].output
                                           << " against " << lib[i].output << ", more than "
                                           << tolerance << " apart";
    }
  }
  if (largest != nullptr) *largest = widest;
  return ::testing::AssertionSuccess();
}

}  // namespace keltra_test
