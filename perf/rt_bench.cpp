// Real-time behaviour of one convolution case, keltra (the calling thread
// alone, or with worker threads for its large levels) or zita-convolver:
// per-call wall times of a stream of block-sized calls, free-running (calls
// back to back) or paced on a clock at 48 kHz (each call released at its
// absolute period start by clock_nanosleep, due by the next one), the
// deadlines missed, zita's late-worker flags, and the process CPU time (all
// threads) per second of audio, split into the calling thread's CPU inside
// the engine's calls, the calling thread's CPU outside them (the loop's own:
// pacing, sleeping and waking, the same for every engine) and the other
// threads' (workers). The engine "null" copies its input to its output: the
// loop's cost alone. The engine "fixed" does the same arithmetic in every
// call on data that stays in the L1 cache (calibrated at start to a mean
// call of --work-us microseconds): the spread of its call times is the
// machine's own (interruptions, frequency, cache and TLB noise), the floor
// under any engine's worst call of that length.
//
//   rt_bench --engine keltra|keltra-workers|zita|null|fixed --taps N --block B --channels C
//            --mode free|paced|setup --seconds S --policy other|fifo --out PREFIX
//            [--workers W] [--work-us US]
//
// --mode setup times the engine's creation only (filter transforms, FFT
// plans, threads started): the first in the process (cold) and the best of
// three more (warm), in PREFIX.json.
//
// C channels means a C x C matrix (every path a filter of N taps): keltra
// as one keltra_convm (one keltra_conv for 1), zita as one Convproc. zita
// runs at quantum B with partitions of max(64, B) .. 8192 (its own limits),
// its workers at real-time priority when --policy fifo; in free-running mode
// it waits for its workers every call (process(true)), paced it does not
// (process(false), lateness reported in its flags; zita stops processing
// after a few late periods in a row, which the case records). Its warm-up
// waits for its workers in either mode, so a paced run starts with them
// caught up. keltra-workers runs up
// to W worker threads (default 4: one per large level of these filters),
// at SCHED_FIFO 70 and below when --policy fifo (under the calling thread's
// 80, as zita's); the jobs it had to wait for are counted (late_jobs).
//
// Writes PREFIX.json (the case and its counts), PREFIX.calls (one
// little-endian uint32 per call: nanoseconds) and, free-running, PREFIX.cpu
// (the same for the calling thread's CPU time over each call). Also `--swap-cost`: the
// times of the calls that take a keltra swap against the others.
#include "common/random.h"
#include <keltra/conv.h>
#include <keltra/convm.h>

#include <zita-convolver.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000.0;

struct options {
  std::string engine = "keltra";
  std::size_t taps = 100000;
  std::size_t block = 64;
  std::size_t channels = 1;
  std::string mode = "free";
  double seconds = 2.0;
  std::string policy = "other";
  std::string out = "rt";
  bool swap_cost = false;
  int workers = 4;
  double work_us = 3.0;  // the fixed engine's mean call
};

std::uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Filters that decay like a room's response, so the outputs stay in range.
std::vector<float> make_filters(std::size_t taps, std::size_t paths) {
  std::vector<float> h(taps * paths);
  rand15_state = 7;
  for (std::size_t p = 0; p < paths; ++p) {
    for (std::size_t k = 0; k < taps; ++k) {
      const float decay = std::exp(-3.0f * static_cast<float>(k) / static_cast<float>(taps));
      h[p * taps + k] = (static_cast<float>(rand15()) / 32767.0f - 0.5f) * decay * 0.01f;
    }
  }
  return h;
}

// One engine behind one interface: a call processes one block of every channel.
struct engine {
  double setup_s = 0.0;  // creation, filter transforms included, threads started
  virtual ~engine() = default;
  virtual bool ok() const = 0;
  // Returns zita's flags (0 for keltra).
  virtual int call(const std::vector<const float *> &in, const std::vector<float *> &out) = 0;
  virtual void swap(std::size_t, std::size_t) {}
  // keltra's jobs waited for (-1 for zita).
  virtual long long late_jobs() { return -1; }
  // zita: still processing (not stopped after repeated lateness); keltra: true.
  virtual bool processing() const { return true; }
  // zita: whether calls wait for its workers.
  virtual void wait_for_workers(bool) {}
};

struct keltra_engine final : engine {
  std::size_t taps, block, channels;
  keltra_conv *conv = nullptr;
  keltra_convm *m = nullptr;
  keltra_engine(const std::vector<float> &h, std::size_t n, std::size_t b, std::size_t c,
                int workers, int priority)
      : taps(n), block(b), channels(c) {
    const std::uint64_t t0 = now_ns();
    if (c == 1) {
      conv = keltra_conv_create(h.data(), static_cast<sample_count>(n), static_cast<sample_count>(b));
    } else {
      m = keltra_convm_create(h.data(), static_cast<sample_count>(n), static_cast<sample_count>(c),
                              static_cast<sample_count>(c), static_cast<sample_count>(b));
    }
    setup_s = static_cast<double>(now_ns() - t0) * 1e-9;
    if (workers > 0 && ok()) {
      const int rc = conv != nullptr ? keltra_conv_set_workers(conv, workers, priority)
                                     : keltra_convm_set_workers(m, workers, priority);
      if (rc != 0) std::fprintf(stderr, "rt_bench: keltra workers not started\n");
    }
  }
  long long late_jobs() override {
    return conv != nullptr ? keltra_conv_late_jobs(conv) : keltra_convm_late_jobs(m);
  }
  ~keltra_engine() override {
    keltra_conv_destroy(conv);
    keltra_convm_destroy(m);
  }
  bool ok() const override { return conv != nullptr || m != nullptr; }
  int call(const std::vector<const float *> &in, const std::vector<float *> &out) override {
    if (conv != nullptr) {
      keltra_conv_process(in[0], out[0], static_cast<sample_count>(block), conv);
    } else {
      keltra_convm_process(in.data(), out.data(), static_cast<sample_count>(block), m);
    }
    return 0;
  }
};

// No convolution: input copied to output, to measure what the loop costs.
struct null_engine final : engine {
  std::size_t block;
  explicit null_engine(std::size_t b) : block(b) {}
  bool ok() const override { return true; }
  int call(const std::vector<const float *> &in, const std::vector<float *> &out) override {
    for (std::size_t i = 0; i < in.size(); ++i) std::memcpy(out[i], in[i], block * sizeof(float));
    return 0;
  }
};

// The same work every call: rounds of a dependent multiply-add chain over
// 256 floats (1 KiB, L1-resident), as many rounds as make the mean call
// last the requested time on this machine.
struct fixed_engine final : engine {
  std::size_t block;
  std::vector<float> data = std::vector<float>(256);
  std::size_t rounds = 1;
  float sink = 0.0f;
  fixed_engine(std::size_t b, double work_us) : block(b) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 1.0f / static_cast<float>(i + 1);
    // Calibrate: time a batch of calls of one round, take the best of five.
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
      const std::uint64_t t0 = now_ns();
      for (int k = 0; k < 2000; ++k) work();
      best = std::min(best, static_cast<double>(now_ns() - t0) / 2000.0);
    }
    rounds = std::max<std::size_t>(1, static_cast<std::size_t>(work_us * 1000.0 / best + 0.5));
  }
  void work() {
    float acc = sink;
    for (std::size_t i = 0; i < data.size(); ++i) acc = acc * 0.999f + data[i];
    sink = acc;
  }
  bool ok() const override { return true; }
  int call(const std::vector<const float *> &in, const std::vector<float *> &out) override {
    for (std::size_t r = 0; r < rounds; ++r) work();
    for (std::size_t i = 0; i < in.size(); ++i) {
      for (std::size_t t = 0; t < block; ++t) out[i][t] = in[i][t] + sink * 0.0f;
    }
    return 0;
  }
};

struct zita_engine final : engine {
  Convproc zita;
  std::size_t block, channels;
  bool sync;
  bool good = false;
  zita_engine(const std::vector<float> &h, std::size_t n, std::size_t b, std::size_t c, bool fifo,
              bool sync_calls)
      : block(b), channels(c), sync(sync_calls) {
    const std::uint64_t t0 = now_ns();
    const unsigned minpart = static_cast<unsigned>(std::max<std::size_t>(Convproc::MINPART, b));
    if (zita.configure(static_cast<unsigned>(c), static_cast<unsigned>(c), static_cast<unsigned>(n),
                       static_cast<unsigned>(b), minpart, Convproc::MAXPART, 0.0f) != 0) {
      return;
    }
    for (std::size_t o = 0; o < c; ++o) {
      for (std::size_t i = 0; i < c; ++i) {
        const float *path = h.data() + (o * c + i) * n;
        if (zita.impdata_create(static_cast<unsigned>(i), static_cast<unsigned>(o), 1,
                                const_cast<float *>(path), 0, static_cast<int>(n)) != 0) {
          return;
        }
      }
    }
    // Workers at the top real-time priorities when permitted, as JACK runs them.
    if (zita.start_process(fifo ? 70 : 0, fifo ? SCHED_FIFO : SCHED_OTHER) != 0) return;
    setup_s = static_cast<double>(now_ns() - t0) * 1e-9;
    good = true;
    timespec pause{0, 100000000};
    nanosleep(&pause, nullptr);  // lets the workers reach their wait
  }
  ~zita_engine() override {
    if (!good) return;
    zita.process(true);
    zita.stop_process();
    while (!zita.check_stop()) sched_yield();
    zita.cleanup();
  }
  bool ok() const override { return good; }
  bool processing() const override { return zita.state() == Convproc::ST_PROC; }
  void wait_for_workers(bool wait) override { sync = wait; }
  int call(const std::vector<const float *> &in, const std::vector<float *> &out) override {
    for (std::size_t i = 0; i < channels; ++i) {
      std::memcpy(zita.inpdata(static_cast<unsigned>(i)), in[i], block * sizeof(float));
    }
    const int flags = zita.process(sync);
    for (std::size_t o = 0; o < channels; ++o) {
      std::memcpy(out[o], zita.outdata(static_cast<unsigned>(o)), block * sizeof(float));
    }
    return flags;
  }
};

bool parse(int argc, char **argv, options &opt) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto value = [&](const char *name) -> const char * {
      const std::size_t len = std::strlen(name);
      return arg.compare(0, len, name) == 0 && arg.size() > len && arg[len] == '='
                 ? argv[a] + len + 1
                 : nullptr;
    };
    const char *v = nullptr;
    if ((v = value("--engine"))) opt.engine = v;
    else if ((v = value("--taps"))) opt.taps = std::strtoul(v, nullptr, 10);
    else if ((v = value("--block"))) opt.block = std::strtoul(v, nullptr, 10);
    else if ((v = value("--channels"))) opt.channels = std::strtoul(v, nullptr, 10);
    else if ((v = value("--mode"))) opt.mode = v;
    else if ((v = value("--seconds"))) opt.seconds = std::strtod(v, nullptr);
    else if ((v = value("--policy"))) opt.policy = v;
    else if ((v = value("--out"))) opt.out = v;
    else if ((v = value("--workers"))) opt.workers = std::atoi(v);
    else if ((v = value("--work-us"))) opt.work_us = std::strtod(v, nullptr);
    else if (arg == "--swap-cost") opt.swap_cost = true;
    else {
      std::fprintf(stderr, "rt_bench: unknown argument %s\n", argv[a]);
      return false;
    }
  }
  return (opt.engine == "keltra" || opt.engine == "keltra-workers" || opt.engine == "zita" ||
          opt.engine == "null" || opt.engine == "fixed") &&
         (opt.mode == "free" || opt.mode == "paced" || opt.mode == "setup") &&
         (opt.policy == "other" || opt.policy == "fifo") && opt.taps > 0 && opt.block >= 16 &&
         opt.channels >= 1 && opt.work_us > 0.0;
}

// The calls that take a swap (every 50th call swaps in a fresh filter with
// a fade of one block) against the ones that do not, keltra one channel.
int swap_cost(const options &opt) {
  const std::vector<float> h = make_filters(opt.taps, 2);
  keltra_conv *conv = keltra_conv_create(h.data(), static_cast<sample_count>(opt.taps),
                                         static_cast<sample_count>(opt.block));
  if (conv == nullptr) return 1;
  const std::size_t calls = static_cast<std::size_t>(opt.seconds * kRate) / opt.block;
  std::vector<float> x(opt.block), y(opt.block);
  rand15_state = 3;
  std::vector<std::uint32_t> plain, swapping;
  keltra_conv_filter *next = nullptr;
  for (std::size_t c = 0; c < calls; ++c) {
    for (float &v : x) v = static_cast<float>(rand15()) / 32767.0f - 0.5f;
    const bool swap = c % 50 == 49;
    if (c % 50 == 25) {  // made off the clock, as another thread would
      next = keltra_conv_filter_create(conv, h.data() + (c / 50 % 2) * opt.taps,
                                       static_cast<sample_count>(opt.taps));
    }
    const std::uint64_t t0 = now_ns();
    if (swap) keltra_conv_swap(conv, next, static_cast<sample_count>(opt.block));
    keltra_conv_process(x.data(), y.data(), static_cast<sample_count>(opt.block), conv);
    const std::uint64_t t1 = now_ns();
    (swap ? swapping : plain).push_back(static_cast<std::uint32_t>(t1 - t0));
  }
  keltra_conv_destroy(conv);
  auto stats = [](std::vector<std::uint32_t> v, const char *name) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (auto t : v) sum += t;
    std::printf("\"%s\": {\"calls\": %zu, \"mean_ns\": %.0f, \"max_ns\": %u}", name, v.size(),
                sum / static_cast<double>(v.size()), v.back());
  };
  std::printf("{\"taps\": %zu, \"block\": %zu, ", opt.taps, opt.block);
  stats(plain, "plain");
  std::printf(", ");
  stats(swapping, "swap");
  std::printf("}\n");
  return 0;
}

// The creation alone: cold (the first of the process), then warm (the best
// of three more), each engine destroyed before the next is made.
template <class Make>
int setup_only(const options &opt, Make make) {
  engine *e = make();
  const bool ok = e->ok();
  const double cold_s = e->setup_s;
  delete e;
  double warm_s = 1e9;
  for (int r = 0; r < 3 && ok; ++r) {
    engine *again = make();
    warm_s = std::min(warm_s, again->setup_s);
    delete again;
  }
  if (!ok) {
    std::fprintf(stderr, "rt_bench: %s setup failed\n", opt.engine.c_str());
    return 1;
  }
  FILE *f = std::fopen((opt.out + ".json").c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f,
               "{\"engine\": \"%s\", \"taps\": %zu, \"block\": %zu, \"channels\": %zu, "
               "\"mode\": \"setup\", \"setup_s\": %.6f, \"warm_setup_s\": %.6f}\n",
               opt.engine.c_str(), opt.taps, opt.block, opt.channels, cold_s, warm_s);
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: rt_bench --engine=keltra|keltra-workers|zita|null|fixed --taps=N "
                 "--block=B --channels=C --mode=free|paced|setup --seconds=S "
                 "--policy=other|fifo --out=PREFIX [--workers=W] [--work-us=US] "
                 "[--swap-cost]\n");
    return 2;
  }
  if (opt.swap_cost) return swap_cost(opt);
  const bool fifo = opt.policy == "fifo";
  bool fifo_ok = true;
  if (fifo) {
    sched_param sp{};
    sp.sched_priority = 80;
    fifo_ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    if (!fifo_ok) std::fprintf(stderr, "rt_bench: SCHED_FIFO not permitted, running SCHED_OTHER\n");
  }
  const std::size_t c = opt.channels;
  const std::vector<float> h = make_filters(opt.taps, c * c);
  auto make = [&]() -> engine * {
    if (opt.engine == "null") return new null_engine(opt.block);
    if (opt.engine == "fixed") return new fixed_engine(opt.block, opt.work_us);
    if (opt.engine == "keltra") return new keltra_engine(h, opt.taps, opt.block, c, 0, 0);
    if (opt.engine == "keltra-workers") {
      return new keltra_engine(h, opt.taps, opt.block, c, opt.workers, fifo && fifo_ok ? 70 : 0);
    }
    return new zita_engine(h, opt.taps, opt.block, c, fifo && fifo_ok, opt.mode == "free");
  };
  if (opt.mode == "setup") return setup_only(opt, make);
  engine *e = make();
  const double setup_s = e->setup_s;  // the first of the process: FFT plans made here
  if (!e->ok()) {
    std::fprintf(stderr, "rt_bench: %s setup failed\n", opt.engine.c_str());
    delete e;
    return 1;
  }

  // Memory locked for the stream, as a real-time audio program does (both
  // engines alike; after the setup, which is timed as a plain process's).
  const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
  if (!locked) std::fprintf(stderr, "rt_bench: mlockall refused, memory not locked\n");

  // One second of input per channel, cycled.
  const std::size_t span = 48000 / opt.block * opt.block;
  std::vector<std::vector<float>> x(c, std::vector<float>(span));
  rand15_state = 11;
  for (auto &ch : x)
    for (float &v : ch) v = static_cast<float>(rand15()) / 32767.0f - 0.5f;
  std::vector<std::vector<float>> y(c, std::vector<float>(opt.block));
  std::vector<const float *> in(c);
  std::vector<float *> out(c);
  for (std::size_t o = 0; o < c; ++o) out[o] = y[o].data();

  const double period_s = static_cast<double>(opt.block) / kRate;
  const std::uint64_t period_ns = static_cast<std::uint64_t>(period_s * 1e9);
  const std::size_t calls = static_cast<std::size_t>(opt.seconds / period_s);
  // Warm-up: half a second of audio (every level's period passes at least
  // once for filters below 24000 taps; longer ones are warm after a period).
  const std::size_t warm = static_cast<std::size_t>(0.5 / period_s);
  std::size_t pos = 0;
  auto next_input = [&] {
    for (std::size_t i = 0; i < c; ++i) in[i] = x[i].data() + pos;
    pos = (pos + opt.block) % span;
  };
  e->wait_for_workers(true);
  for (std::size_t k = 0; k < warm; ++k) {
    next_input();
    e->call(in, out);
  }
  e->wait_for_workers(opt.mode == "free");

  const long long late_before = e->late_jobs();  // the warm-up's, not counted
  std::vector<std::uint32_t> times(calls);
  // The calling thread's CPU time over each call too, read just outside its
  // wall-clock window: summed, the caller's CPU inside the engine's calls
  // (in both modes, the same way for every engine); free-running, per call,
  // to tell the calls during which the thread was not running (preempted,
  // or its virtual CPU descheduled when the kernel accounts stolen time)
  // from the calls that were long.
  const bool free_running = opt.mode == "free";
  std::vector<std::uint32_t> cpu_times(free_running ? calls : 0);
  std::uint64_t in_calls_ns = 0;
  std::size_t missed = 0, late_flags = 0, load_flags = 0;
  const bool processing_before = e->processing();
  rusage ru0{}, ru1{};
  getrusage(RUSAGE_SELF, &ru0);
  const std::uint64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
  const std::uint64_t thread0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
  const std::uint64_t wall0 = now_ns();
  const bool paced = opt.mode == "paced";
  std::uint64_t release = now_ns() + 2 * period_ns;
  for (std::size_t k = 0; k < calls; ++k) {
    next_input();
    if (paced) {
      timespec ts{static_cast<time_t>(release / 1000000000u),
                  static_cast<long>(release % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    }
    const std::uint64_t c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    const std::uint64_t t0 = now_ns();
    const int flags = e->call(in, out);
    const std::uint64_t t1 = now_ns();
    times[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(t1 - t0, UINT32_MAX));
    const std::uint64_t c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    in_calls_ns += c1 - c0;
    if (free_running) {
      cpu_times[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(c1 - c0, UINT32_MAX));
    }
    if (flags & Convproc::FL_LATE) ++late_flags;
    if (flags & Convproc::FL_LOAD) ++load_flags;
    if (paced) {
      if (t1 > release + period_ns) ++missed;
      release += period_ns;
      // A call that overran its period is followed at once, as an audio
      // callback would be after an xrun: the clock is not reset.
    }
  }
  const std::uint64_t wall1 = now_ns();
  const std::uint64_t thread1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
  const std::uint64_t cpu1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
  getrusage(RUSAGE_SELF, &ru1);
  const double audio_s = static_cast<double>(calls) * period_s;
  const long long late_jobs = late_before < 0 ? -1 : e->late_jobs() - late_before;
  const bool processing_after = e->processing();
  int worker_priority = -1;
  if (auto *k = dynamic_cast<keltra_engine *>(e)) {
    worker_priority = k->conv != nullptr ? keltra_conv_worker_priority(k->conv)
                                         : keltra_convm_worker_priority(k->m);
  }
  delete e;
  if (locked) munlockall();
  // Later setups in the same process (plans made): the best of three.
  double warm_setup_s = 1e9;
  for (int r = 0; r < 3; ++r) {
    engine *again = make();
    warm_setup_s = std::min(warm_setup_s, again->setup_s);
    delete again;
  }

  const std::string calls_path = opt.out + ".calls";
  if (FILE *f = std::fopen(calls_path.c_str(), "wb")) {
    std::fwrite(times.data(), sizeof(std::uint32_t), times.size(), f);
    std::fclose(f);
  }
  if (free_running) {
    const std::string cpu_path = opt.out + ".cpu";
    if (FILE *f = std::fopen(cpu_path.c_str(), "wb")) {
      std::fwrite(cpu_times.data(), sizeof(std::uint32_t), cpu_times.size(), f);
      std::fclose(f);
    }
  }
  const std::string json_path = opt.out + ".json";
  FILE *f = std::fopen(json_path.c_str(), "w");
  if (f == nullptr) return 1;
  const double rusage_cpu =
      static_cast<double>(ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec + ru1.ru_stime.tv_sec -
                          ru0.ru_stime.tv_sec) +
      1e-6 * static_cast<double>(ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec +
                                 ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec);
  std::fprintf(f,
               "{\"engine\": \"%s\", \"taps\": %zu, \"block\": %zu, \"channels\": %zu, "
               "\"mode\": \"%s\", \"policy\": \"%s\", \"fifo_granted\": %s, \"calls\": %zu, "
               "\"audio_s\": %.6f, \"wall_s\": %.6f, \"cpu_s\": %.6f, \"rusage_cpu_s\": %.6f, "
               "\"deadline_ns\": %llu, \"missed\": %zu, \"late_flags\": %zu, \"setup_s\": %.6f, "
               "\"warm_setup_s\": %.6f, \"locked\": %s, \"late_jobs\": %lld, "
               "\"worker_priority\": %d, \"load_flags\": %zu, \"processing_before\": %s, "
               "\"processing_after\": %s, \"caller_cpu_s\": %.6f, \"in_calls_cpu_s\": %.6f}\n",
               opt.engine.c_str(), opt.taps, opt.block, c, opt.mode.c_str(), opt.policy.c_str(),
               fifo && fifo_ok ? "true" : "false", calls, audio_s,
               static_cast<double>(wall1 - wall0) * 1e-9,
               static_cast<double>(cpu1 - cpu0) * 1e-9, rusage_cpu,
               static_cast<unsigned long long>(period_ns), missed, late_flags, setup_s, warm_setup_s,
               locked ? "true" : "false", late_jobs, worker_priority, load_flags,
               processing_before ? "true" : "false", processing_after ? "true" : "false",
               static_cast<double>(thread1 - thread0) * 1e-9,
               static_cast<double>(in_calls_ns) * 1e-9);
  std::fclose(f);
  return 0;
}
