// The exact LMS engine's choice of how many team members run a job, fed
// with made-up timings: it must stay with the whole team when that is
// fastest, and move to fewer members when the whole team is held back, for
// large jobs and for jobs of one sample alike.
#include "elms/elms_tuner.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using keltra::elms::team_tuner;

// Runs `jobs` jobs of `samples` samples, each taking samples * seconds(members),
// and returns the member count most jobs ran with and how many did.
struct outcome {
  int settled = 0;
  int jobs_at_settled = 0;
};

outcome run(int usable, int jobs, long samples, const std::function<double(int)> &seconds) {
  team_tuner tuner;
  std::map<int, int> jobs_at;
  for (int j = 0; j < jobs; ++j) {
    const int members = tuner.choose(usable);
    EXPECT_GE(members, 1);
    EXPECT_LE(members, usable);
    tuner.record(samples, static_cast<double>(samples) * seconds(members));
    ++jobs_at[members];
  }
  outcome o;
  for (const auto &[members, count] : jobs_at) {
    if (count > o.jobs_at_settled) o = outcome{members, count};
  }
  return o;
}

TEST(ElmsTuner, KeepsTheWholeTeamWhenItScales) {
  const outcome o = run(8, 200, 4000, [](int members) { return 1.0 / members; });
  EXPECT_EQ(o.settled, 8);
  EXPECT_GE(o.jobs_at_settled, 190);  // exploring costs a few jobs in a hundred
}

TEST(ElmsTuner, MovesToFewerMembersWhenTheWholeTeamIsHeldBack) {
  // One of four cores busy elsewhere: four members crawl, two do not.
  const outcome o =
      run(4, 200, 4000, [](int members) { return members == 4 ? 3.0 : 1.0 / members; });
  EXPECT_EQ(o.settled, 2);
  EXPECT_GE(o.jobs_at_settled, 180);
}

TEST(ElmsTuner, OneSlowWindowDoesNotMoveIt) {
  // Now and then a job is held up by something else (three times its time),
  // among them the one right before the first exploration: the whole team
  // is still fastest, and an exploration compared with a held-up job alone
  // would leave it.
  int job = 0;
  const outcome o = run(8, 200, 4000, [&job](int members) {
    return (++job % 16 == 3 ? 3.0 : 1.0) / members;
  });
  EXPECT_EQ(o.settled, 8);
  EXPECT_GE(o.jobs_at_settled, 190);
}

TEST(ElmsTuner, MovesToOneMemberWhenSingleSampleCallsDoNotPayForTheTeam) {
  // A sample per call: every member more costs more to wake and gather than
  // its share of the sweep saves. The timings of many calls add up to
  // windows that judge alike.
  const outcome o = run(4, 40000, 1, [](int members) { return 0.5 + 0.5 * members; });
  EXPECT_EQ(o.settled, 1);
  EXPECT_GE(o.jobs_at_settled, 36000);
}

}  // namespace
