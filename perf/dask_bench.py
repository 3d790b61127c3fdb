#!/usr/bin/python3
"""keltra.dask against one process: the convolution of many long channels
with a long filter, computed in one process on one core
(keltra.convolve(..., workers=1)), in one process on every core
(keltra.convolve), and on a Dask LocalCluster of worker processes of one
thread each (keltra.dask.convolve). Not a test: it prints a table and
writes it to dask_bench.txt.

    /usr/bin/python3 perf/dask_bench.py [--channels 64] [--samples 4194304]
        [--taps 100000] [--workers 8] [--library build/lib/x86_64-linux-gnu/libkeltra.so.1]
        [--out results/perf/python] [--repetitions 2]

The signals are made on the workers (dask.array.random, one chunk per
channel) and kept there; the one-process runs use the same numbers,
computed into local memory. The cluster time is that of persisting the
result on the workers (the output stays where a cluster user would use
it); the check fetches a few channels and compares them with the
one-process result. Each repetition runs one core, the threads and the
cluster in turn, so that other work on a shared machine falls on all
three alike, and each figure is the best of the repetitions; every
worker count has its own one-core figure, taken beside its own.

--workers takes a list (e.g. 1,2,4,8): each count gets its rows of
threads in one process and of a cluster, which shows how the speed grows
with the cores.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

REPOSITORY = Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--channels", type=int, default=64)
    parser.add_argument("--samples", type=int, default=2 ** 22)
    parser.add_argument("--taps", type=int, default=100000)
    parser.add_argument("--workers", type=lambda v: [int(w) for w in v.split(",")], default=[8],
                        help="worker counts, e.g. 1,2,4,8 (default 8)")
    parser.add_argument("--repetitions", type=int, default=2)
    parser.add_argument("--library", help="libkeltra.so.1 to use (sets KELTRA_LIBRARY)")
    parser.add_argument("--out", default=str(REPOSITORY / "results" / "perf" / "python"))
    arguments = parser.parse_args()
    if arguments.library:
        os.environ["KELTRA_LIBRARY"] = os.path.abspath(arguments.library)
    package = str(REPOSITORY / "python")
    sys.path.insert(0, package)
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (package, os.environ.get("PYTHONPATH")) if p)
    import dask
    import dask.array as da
    import distributed
    import keltra
    import keltra.dask

    channels, samples, taps = arguments.channels, arguments.samples, arguments.taps
    h = (np.random.default_rng(2).standard_normal(taps) * np.exp(-np.arange(taps) / (taps / 6))
         ).astype(np.float32)

    def signals():
        state = da.random.RandomState(1)
        return state.standard_normal((channels, samples), chunks=(1, samples)).astype(np.float32)

    def timed(run):
        start = time.perf_counter()
        result = run()
        return time.perf_counter() - start, result

    def compare(workers, x, reference):
        """For this many workers: the best times of one core, of threads in
        one process and of a cluster, taken in turn in each repetition (so
        that other work on the machine falls on all three alike), the
        channels per worker before the runs, and the largest difference of
        the cluster's result from the reference."""
        memory_per_worker = max(1, int(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
                                       * 0.6 / workers))
        # No dashboard, so no statistical profiler to feed it: left on, it
        # wakes every worker 100 times a second to sample its stack, time
        # taken from the computation on a machine whose cores are all busy.
        with dask.config.set({"distributed.worker.profile.enabled": False}):
            cluster = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                memory_limit=memory_per_worker, silence_logs=40)
        with cluster, distributed.Client(cluster) as client:
            # The same number of channels on every worker, as data spread
            # over a cluster would be: channel c is made on worker c mod
            # workers and stays there, so the run measures the computation,
            # not a reshuffle of where the scheduler happened to leave the
            # channels.
            addresses = sorted(client.scheduler_info()["workers"])
            with dask.annotate(workers=lambda key: [addresses[key[1] % len(addresses)]],
                               allow_other_workers=False):
                xd = signals()
            xd = client.persist(xd, optimize_graph=False)
            distributed.wait(xd)
            channels_on = {}
            for holders in client.who_has(xd).values():
                for worker in holders:
                    channels_on[worker] = channels_on.get(worker, 0) + 1

            def scheduler_tasks():
                return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))

            def on_cluster():
                y = keltra.dask.convolve(xd, h).persist()
                distributed.wait(y)
                return y
            baseline = scheduler_tasks()
            times = {"one core": [], "threads": [], "cluster": []}
            for repetition in range(arguments.repetitions):
                times["one core"].append(timed(lambda: keltra.convolve(x, h, workers=1))[0])
                times["threads"].append(timed(lambda: keltra.convolve(x, h, workers=workers))[0])
                seconds, y = timed(on_cluster)
                times["cluster"].append(seconds)
                if repetition < arguments.repetitions - 1:
                    # The next run starts with none of the result's tasks
                    # left on the cluster, which would otherwise serve the
                    # same keys again.
                    client.cancel(y)
                    del y
                    while scheduler_tasks() > baseline:
                        time.sleep(0.05)
            fetched = y[picks].compute()
        error = np.max(np.abs(fetched - reference)) / np.sqrt(np.mean(reference ** 2))
        return {k: min(v) for k, v in times.items()}, sorted(channels_on.values()), error

    picks = sorted({0, channels // 2, channels - 1})
    load_before = os.getloadavg()[0]
    x = signals().compute(scheduler="threads")
    reference = keltra.convolve(x[picks], h, workers=1).astype(np.float64)
    results = {w: compare(w, x, reference) for w in arguments.workers}
    error = max(r[2] for r in results.values())
    cores = len(os.sched_getaffinity(0))

    lines = [
        f"keltra.dask: {channels} channels x {samples} samples x {taps} taps, float32, full convolution",
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.uname().nodename}, "
        f"CPUs allowed: {cores}; library {keltra.library_path}; best of {arguments.repetitions}; "
        f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after",
        "",
        f"{'':52} {'seconds':>9} {'one process, one core / this':>30}",
    ]
    for workers, (best, channels_on, _) in results.items():
        rows = [("one process, one core (keltra.convolve, workers=1)", best["one core"]),
                (f"one process, {workers} thread" + "s" * (workers > 1) + " (keltra.convolve)",
                 best["threads"]),
                (f"LocalCluster, {workers} process" + "es" * (workers > 1)
                 + " x 1 thread (keltra.dask)", best["cluster"])]
        lines += [f"{name:52} {seconds:9.3f} {best['one core'] / seconds:30.2f}"
                  for name, seconds in rows]
        lines.append(f"  (channels per worker before the runs: {channels_on})")
    lines += [
        "",
        f"channels {picks} from each cluster against one process, one core: max difference "
        f"{error:.1e} of the RMS",
    ]
    table = "\n".join(lines)
    print(table)
    out = Path(arguments.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "dask_bench.txt").write_text(table + "\n")
    if not error <= 1e-5:
        sys.exit("the cluster's result differs from the one-process result")


if __name__ == "__main__":
    main()
