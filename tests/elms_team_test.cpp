// The exact LMS engine's thread team: a job reaches the members it names and
// no others, the members available to a job are capped at the cores the
// caller may use, and an engine whose team is larger than those cores leaves
// the members beyond them asleep while giving the results of a team that
// runs in full.
#include <keltra/elms.h>

#include "elms/elms_team.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using keltra::elms::team;

// The cores this thread may use, the first `count` of them; fewer when there
// are not that many.
cpu_set_t first_cores(int count) {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&chosen);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return chosen;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return chosen;
}

// A job shaped like the engine's: every member publishes a value, meets the
// others, and reads what all of them published.
struct gather_job {
  static constexpr int kSize = 40;  // more than the 32 workers with a futex bit of their own
  team crew;
  int active = 1;
  std::uint64_t round = 0;
  std::atomic<std::uint64_t> published[kSize] = {};
  std::uint64_t seen[kSize] = {};  // by member: the sum of what it read

  static void entry(void *self, int member) {
    auto &job = *static_cast<gather_job *>(self);
    job.published[member].store(job.round * 100 + static_cast<std::uint64_t>(member));
    job.crew.all_gather(member);
    std::uint64_t sum = 0;
    for (int m = 0; m < job.active; ++m) sum += job.published[m].load();
    job.seen[member] = sum;
  }
};

// Each job reaches exactly its members, however many there were the time
// before, with and without the workers beyond 32 (who share a futex bit):
// the others do not take part.
TEST(ElmsTeam, JobReachesItsMembersOnly) {
  gather_job job;
  ASSERT_TRUE(job.crew.start(gather_job::kSize, &gather_job::entry, &job));
  const int actives[] = {1, 2, 40, 5, 33, 3, 3, 34, 1, 8, 32, 2};
  std::vector<std::uint64_t> expected_jobs(gather_job::kSize, 0);
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (int active : actives) {
      ++job.round;
      job.active = active;
      job.crew.run(active);
      std::uint64_t expected_sum = 0;
      for (int m = 0; m < active; ++m)
        expected_sum += job.round * 100 + static_cast<std::uint64_t>(m);
      for (int m = 0; m < active; ++m)
        ASSERT_EQ(job.seen[m], expected_sum) << "member " << m << " of " << active;
      for (int m = 0; m < active; ++m) ++expected_jobs[static_cast<std::size_t>(m)];
    }
  }
  for (int m = 0; m < gather_job::kSize; ++m)
    EXPECT_EQ(job.crew.jobs_taken(m), expected_jobs[static_cast<std::size_t>(m)]) << "member " << m;
  job.crew.stop();
}

// available() is the team's size capped at the cores of the calling thread,
// read again once kAffinityEvery has passed.
TEST(ElmsTeam, AvailableIsCappedAtTheCallersCores) {
  const cpu_set_t one = first_cores(1), two = first_cores(2);
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two cores";
  int first = 0, later = 0, size = 0;
  std::thread caller([&] {
    gather_job job;
    if (sched_setaffinity(0, sizeof one, &one) != 0 ||
        !job.crew.start(gather_job::kSize, &gather_job::entry, &job))
      return;
    size = job.crew.size();
    first = job.crew.available();
    sched_setaffinity(0, sizeof two, &two);
    std::this_thread::sleep_for(team::kAffinityEvery + std::chrono::milliseconds(10));
    later = job.crew.available();
  });
  caller.join();
  ASSERT_EQ(size, gather_job::kSize) << "no team on one core";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(later, 2);
}

// --- The engine ---------------------------------------------------------

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    closedir(dir);
  }
  return ids;
}

// The scheduling state letter of a thread ('S': asleep) and how often it has
// left its core, by choice or not.
struct thread_state {
  char state = '?';
  long switches = -1;
};

thread_state state_of(const std::string &id) {
  thread_state s;
  std::ifstream stat("/proc/self/task/" + id + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) s.state = line[close + 2];
  }
  std::ifstream status("/proc/self/task/" + id + "/status");
  long total = 0;
  int found = 0;
  while (std::getline(status, line)) {
    for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0) {
        total += std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
        ++found;
      }
    }
  }
  if (found == 2) s.switches = total;
  return s;
}

// Waits (at most 20 s) until every one of the threads is asleep, then
// returns how often each has left its core.
std::vector<long> switches_once_asleep(const std::vector<std::string> &ids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<long> switches;
    bool all_asleep = true;
    for (const std::string &id : ids) {
      const thread_state s = state_of(id);
      all_asleep = all_asleep && s.state == 'S';
      switches.push_back(s.switches);
    }
    if (all_asleep || std::chrono::steady_clock::now() > deadline) return switches;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<float> run_engine(keltra_elms *f, const std::vector<float> &x,
                              const std::vector<float> &d) {
  std::vector<float> y(x.size());
  for (std::size_t at = 0; at < x.size(); at += 256)
    keltra_elms_process(x.data() + at, d.data() + at, y.data() + at, 256, f);
  std::vector<float> coef(4096);
  keltra_elms_coefficients(coef.data(), f);
  y.insert(y.end(), coef.begin(), coef.end());
  return y;
}

// A team of 64 made and run on two cores: at most one worker ever wakes (the
// caller is the other member), and the results are those of the same team
// spread over every core, to the bit.
TEST(ElmsTeamCap, WorkersBeyondTheCoresStayAsleep) {
  const cpu_set_t two = first_cores(2);
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two cores";
  const sample_count n = 4096;
  const float mu = 0.1f / (n / 3.0f);
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(64 * 256), d(x.size());
  for (float &v : x) v = uniform(gen);
  for (std::size_t t = 1; t < x.size(); ++t) d[t] = 0.7f * x[t - 1];

  std::vector<float> confined;
  std::vector<long> before, after;
  std::size_t workers = 0;
  std::thread caller([&] {
    if (sched_setaffinity(0, sizeof two, &two) != 0) return;
    const std::set<std::string> others = thread_ids();
    keltra_elms *f = keltra_elms_create(n, mu, 64);  // its workers inherit the two cores
    if (f == nullptr) return;
    std::vector<std::string> ids;
    for (const std::string &id : thread_ids())
      if (others.count(id) == 0) ids.push_back(id);
    workers = ids.size();
    before = switches_once_asleep(ids);
    confined = run_engine(f, x, d);
    after = switches_once_asleep(ids);
    keltra_elms_destroy(f);
  });
  caller.join();
  ASSERT_EQ(workers, 63u) << "no team of 64 on two cores";
  int woken = 0;
  for (std::size_t w = 0; w < workers; ++w) woken += after[w] != before[w];
  EXPECT_LE(woken, 1) << "workers woken for a job on two cores";

  keltra_elms *spread = keltra_elms_create(n, mu, 64);
  ASSERT_NE(spread, nullptr);
  EXPECT_TRUE(run_engine(spread, x, d) == confined);
  keltra_elms_destroy(spread);
}

}  // namespace
