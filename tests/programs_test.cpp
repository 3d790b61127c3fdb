// End-to-end runs of small builds of the programs (FIXTURE_TAP taps,
// FIXTURE_LOOP iterations), driven through their standard streams.
#include "support/console_protocol.h"
#include "support/dump_format.h"
#include "support/process.h"
#include "support/reference_model.h"

#include <keltra/fdaf.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keltra_test::describe;
using keltra_test::dump_row;
using keltra_test::parse_dump;
using keltra_test::run_options;
using keltra_test::run_program;
using keltra_test::run_result;
using keltra_test::shows_run_protocol;
using keltra_test::workload;

constexpr int kTap = FIXTURE_TAP;
constexpr int kLoop = FIXTURE_LOOP;

using Program = keltra_test::program;

const Program kFirFilter{"fir_filter", FIR_FILTER_PATH, workload::fir};
const Program kFirFilterKeltra{"fir_filter_keltra", FIR_FILTER_KELTRA_PATH, workload::fir};
const Program kFirFilterKeltraFft{"fir_filter_keltra_fft", FIR_FILTER_KELTRA_FFT_PATH,
                                  workload::fir};
const Program kAdaptiveFilter{"adaptive_filter", ADAPTIVE_FILTER_PATH, workload::adaptive};
const Program kAdaptiveFilterKeltra{"adaptive_filter_keltra", ADAPTIVE_FILTER_KELTRA_PATH,
                                    workload::adaptive};
const Program kAdaptiveFilterKeltraFdaf{"adaptive_filter_keltra_fdaf",
                                        ADAPTIVE_FILTER_KELTRA_FDAF_PATH, workload::adaptive};
const Program kAdaptiveFilterKeltraExact{"adaptive_filter_keltra_exact",
                                         ADAPTIVE_FILTER_KELTRA_EXACT_PATH, workload::adaptive};

std::string program_name(const testing::TestParamInfo<Program> &info) { return info.param.name; }

std::vector<dump_row> dump_of(const run_result &run) {
  std::vector<dump_row> rows;
  EXPECT_TRUE(parse_dump(run.out, kLoop, &rows));
  return rows;
}

// ---- All programs -------------------------------------------------------------

class EveryProgram : public testing::TestWithParam<Program> {};

TEST_P(EveryProgram, RunsToTheEndWithInputAtEndOfFile) {
  const Program &p = GetParam();
  const run_result run = run_program(p.path);
  EXPECT_TRUE(run.exited_with(0)) << describe(run);
  EXPECT_TRUE(shows_run_protocol(run.err, p.kind, kLoop, kTap));
  if (p.kind == workload::fir) {
    EXPECT_EQ(run.out, "");
  } else {
    std::vector<dump_row> rows;
    EXPECT_TRUE(parse_dump(run.out, kLoop, &rows));
  }
}

TEST_P(EveryProgram, GoesOnAfterOneKeyWithoutWaitingForEndOfInput) {
  // The pipe stays open until the program has ended: it must take the one
  // character and carry on, not read on to the end of its input.
  const Program &p = GetParam();
  run_options options;
  options.input = "\n";
  options.keep_input_open = true;
  const run_result run = run_program(p.path, options);
  EXPECT_TRUE(run.exited_with(0)) << describe(run);
  EXPECT_TRUE(shows_run_protocol(run.err, p.kind, kLoop, kTap));
  // The key changes nothing in what is printed.
  EXPECT_EQ(run.out, run_program(p.path).out);
}

INSTANTIATE_TEST_SUITE_P(Fixture, EveryProgram,
                         testing::Values(kFirFilter, kFirFilterKeltra, kFirFilterKeltraFft,
                                         kAdaptiveFilter, kAdaptiveFilterKeltra,
                                         kAdaptiveFilterKeltraFdaf, kAdaptiveFilterKeltraExact),
                         program_name);

// ---- The adaptive programs ---------------------------------------------------

class AdaptiveProgram : public testing::TestWithParam<Program> {};


TEST_P(AdaptiveProgram, FailsWhenTheDumpCannotBeWritten) {
  run_options options;
  options.output_file = "/dev/full";
  const run_result run = run_program(GetParam().path, options);
  EXPECT_TRUE(run.started && run.term_signal == 0 && run.exit_status != 0) << describe(run);
  // The usual texts, then one line that says what went wrong.
  std::string rest;
  ASSERT_TRUE(shows_run_protocol(run.err, workload::adaptive, kLoop, kTap, &rest));
  if (!rest.empty() && rest[0] == '\n') rest.erase(0, 1);  // ends the prompt's line
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "not one line: \"" << rest << "\"";
  EXPECT_NE(rest.find("could not be written"), std::string::npos) << rest;
}

INSTANTIATE_TEST_SUITE_P(Fixture, AdaptiveProgram,
                         testing::Values(kAdaptiveFilter, kAdaptiveFilterKeltra,
                                         kAdaptiveFilterKeltraFdaf, kAdaptiveFilterKeltraExact),
                         program_name);

class SampleBySampleProgram : public testing::TestWithParam<Program> {};

TEST_P(SampleBySampleProgram, OutputStaysZeroUntilTheFirstUpdateCanAct) {
  EXPECT_TRUE(keltra_test::output_zero_until_first_update(dump_of(run_program(GetParam().path))));
}

INSTANTIATE_TEST_SUITE_P(Fixture, SampleBySampleProgram,
                         testing::Values(kAdaptiveFilter, kAdaptiveFilterKeltra,
                                         kAdaptiveFilterKeltraExact),
                         program_name);

TEST(AdaptiveFilter, DumpMatchesIndependentModelBitForBit) {
  const run_result run = run_program(kAdaptiveFilter.path);
  ASSERT_TRUE(run.exited_with(0)) << describe(run);
  const keltra_test::adaptive_trace model = keltra_test::adaptive_reference(kTap, kLoop);
  const std::vector<std::string> lines = keltra_test::split_lines(run.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLoop));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i] + "\n", keltra_test::dump_line(model.desired[i], model.output[i]))
        << "line " << i + 1;
  }
}

TEST(AdaptiveFilterKeltra, AgreesWithTheSelfContainedProgram) {
  const std::vector<dump_row> own = dump_of(run_program(kAdaptiveFilter.path));
  const std::vector<dump_row> lib = dump_of(run_program(kAdaptiveFilterKeltra.path));
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kLoop));

  // Both draw the same sequence and build the same desired signal.
  // The outputs may differ only through the order in which OpenBLAS sums the
  // 64 products of each dot product (and its axpy fusing multiply and add).
  // This run is fully determined, and the model above reproduces it: all
  // along, |y| < 0.012 and sum|u_k c_k| < 0.012. Two summation orders of 64
  // float terms differ by at most 2 * 63 * 2^-24 * sum|u_k c_k| < 1e-7; the
  // difference reaches the coefficients only through steps scaled by
  // MU = 1e-6, which keeps its echo far smaller still. 1e-6 leaves a tenfold
  // margin, while an update along a window one sample off (2.5e-4) or a
  // step 0.1% too large (1.1e-5) lies well outside it.
  EXPECT_TRUE(keltra_test::outputs_agree(own, lib, 1e-6));
}

TEST(AdaptiveFilterKeltraExact, AgreesWithTheSelfContainedProgram) {
  const std::vector<dump_row> own = dump_of(run_program(kAdaptiveFilter.path));
  const std::vector<dump_row> exact = dump_of(run_program(kAdaptiveFilterKeltraExact.path));
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kLoop));
  // The engine takes the desired signal in chunks but never changes it; its
  // outputs are the same recurrence, the dot products summed in another
  // order and the updates of each block folded in through the input's
  // autocorrelation (in double), so the bound of the ring kernels' program
  // above holds for it as well. outputs_agree also wants the first columns
  // equal, character for character.
  EXPECT_TRUE(keltra_test::outputs_agree(own, exact, 1e-6));
}

TEST(AdaptiveFilterKeltraFdaf, ShareTheDesiredSignalAndHandsTheEngineWholeBlocks) {
  // The program makes d and u as the others do and hands the engine one
  // block at a time, the last (LOOP is no multiple of the block) padded with
  // zeros. Running the engine here on the model's signals the same way must
  // give its outputs bit for bit: a block handed over early or late, a
  // sample dropped or a padding that reached a real output would not.
  constexpr int kBlock = kTap / 4;  // the program's block for a small build
  constexpr float kStep = 0.05f;    // and its step
  const std::vector<dump_row> own = dump_of(run_program(kAdaptiveFilter.path));
  const std::vector<dump_row> fdaf = dump_of(run_program(kAdaptiveFilterKeltraFdaf.path));
  ASSERT_EQ(own.size(), static_cast<std::size_t>(kLoop));
  ASSERT_EQ(fdaf.size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    ASSERT_EQ(fdaf[i].desired, own[i].desired) << "line " << i + 1;
  }

  const keltra_test::adaptive_trace model = keltra_test::adaptive_reference(kTap, kLoop);
  const std::size_t blocks = (kLoop + kBlock - 1) / kBlock;
  std::vector<float> d(blocks * kBlock, 0.0f), u(blocks * kBlock, 0.0f), y(blocks * kBlock);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLoop); ++i) {
    d[i] = model.desired[i];
    u[i] = i >= 100 ? model.desired[i - 100] : 0.0f;
  }
  keltra_fdaf *engine = keltra_fdaf_create(kTap, kBlock, kStep);
  ASSERT_NE(engine, nullptr);
  for (std::size_t b = 0; b < blocks; ++b) {
    ASSERT_EQ(keltra_fdaf_process(u.data() + b * kBlock, d.data() + b * kBlock,
                                  y.data() + b * kBlock, kBlock, engine),
              0);
  }
  keltra_fdaf_destroy(engine);
  for (std::size_t i = 0; i < own.size(); ++i) {
    ASSERT_EQ(fdaf[i].desired + "\t" + fdaf[i].output + "\n", keltra_test::dump_line(d[i], y[i]))
        << "line " << i + 1;
  }
}

// ---- Started without the library --------------------------------------------

// The library-backed programs look for the library only relative to
// themselves, where an installation puts it ($ORIGIN/../<libdir>), so a copy
// in a directory of its own cannot find it.
class WithoutLibrary : public testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "keltra-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    program_ = root_ / "bin" / fs::path(GetParam().path).filename();
    fs::copy_file(GetParam().path, program_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  run_result run() {
    run_options options;
    options.unset_env = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    return run_program(program_.string(), options);
  }

  fs::path root_;
  fs::path program_;
};

TEST_P(WithoutLibrary, LoaderRefusesToStartTheProgram) {
  const run_result r = run();
  ASSERT_TRUE(r.started);
  // glibc's loader ends with status 127 and names the missing library.
  EXPECT_TRUE(r.exited_with(127)) << describe(r);
  EXPECT_NE(r.err.find(KELTRA_SONAME), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("running"), std::string::npos) << "the program's own code ran";
  EXPECT_EQ(r.out, "");
}

TEST_P(WithoutLibrary, RunsOnceTheLibraryIsInPlace) {
  // The control: the same copy runs normally with the library installed
  // beside it, so the failure above is the missing library and nothing else.
  const fs::path lib_dir = root_ / INSTALL_LIBDIR;
  fs::create_directories(lib_dir);
  fs::copy_file(KELTRA_LIBRARY_PATH, lib_dir / KELTRA_SONAME);
  const run_result r = run();
  EXPECT_TRUE(r.exited_with(0)) << describe(r) << "\n" << r.err;
  EXPECT_TRUE(shows_run_protocol(r.err, GetParam().kind, kLoop, kTap));
}

INSTANTIATE_TEST_SUITE_P(Fixture, WithoutLibrary,
                         testing::Values(Program{"fir_filter_keltra", FIR_FILTER_KELTRA_PATH,
                                                 workload::fir},
                                         kFirFilterKeltraFft,
                                         Program{"adaptive_filter_keltra",
                                                 ADAPTIVE_FILTER_KELTRA_PATH,
                                                 workload::adaptive},
                                         kAdaptiveFilterKeltraFdaf, kAdaptiveFilterKeltraExact),
                         program_name);

}  // namespace
