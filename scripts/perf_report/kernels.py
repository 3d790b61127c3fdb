"""The kernels: the programs' in-program filters against a chain of
dependent float additions (filters_bench), the library's ring kernels
against the bare CBLAS calls they wrap, on the serial and the pthread
OpenBLAS, and their thread scaling (keltra_bench).

Writes kernels.txt and kernels.png: ns per sample against the filter length,
the ratios at 100000 taps, the thread sweep."""

from common import Section, header, pyplot, write_text

TAPS = 100000
# The pairs the ratios compare, timed in a second, narrower pass with more
# repetitions: the ratios are what the goals are about and the machine may be
# shared.
PROGRAM_PAIRS = f"^(fir|add_chain|adaptive_iteration)/n:{TAPS}/"
LIBRARY_PAIRS = (f"^(keltra_fir|cblas_sdot|keltra_lms|cblas_saxpy|keltra_fir_lms|"
                 f"cblas_sdot_saxpy)/n:{TAPS}/")
PROGRAM_ROWS = [("in-program fir", "fir"),
                ("in-program adaptive (delay+fir+lms)", "adaptive_iteration"),
                ("  fir shift (block move) alone", "fir_shift"),
                ("  fir in-order sum alone", "fir_sum"),
                ("  lms alone", "lms"),
                ("float-add chain of n", "add_chain")]
LIBRARY_ROWS = [("keltra_fir", "keltra_fir"), ("cblas_sdot", "cblas_sdot"),
                ("keltra_lms", "keltra_lms"), ("cblas_saxpy", "cblas_saxpy"),
                ("keltra_fir + keltra_lms", "keltra_fir_lms"),
                ("cblas_sdot + cblas_saxpy", "cblas_sdot_saxpy")]
# label, (build, benchmark) / (build, benchmark), goal; None: both builds
RATIOS = [("fir / float-add chain", "program", "fir", "add_chain", 1.15),
          ("adaptive iteration / float-add chain", "program", "adaptive_iteration", "add_chain", 1.30),
          ("keltra_fir / cblas_sdot", None, "keltra_fir", "cblas_sdot", 1.05),
          ("keltra_lms / cblas_saxpy", None, "keltra_lms", "cblas_saxpy", 1.05),
          ("keltra_fir+lms / sdot+saxpy", None, "keltra_fir_lms", "cblas_sdot_saxpy", 1.05)]
THREAD_KERNELS = ["keltra_fir", "keltra_lms", "keltra_fir_lms"]
BUILDS = ["serial", "pthread"]


def medians(results, build):
    """{(build, benchmark, n, requested threads or None): run}."""
    table = {}
    for bench, args, run in results.rows():
        threads = int(args["blas_threads"]) if "blas_threads" in args else None
        table[(build, bench, int(run["n"]), threads)] = run
    return table


def ns(run):
    return run["real_s"] * 1e9


def number(v):
    return f"{v:.1f}" if v < 100 else f"{v:.0f}"


def tables(run, sweep, ratios, context):
    out = header("keltra kernel benchmarks", run)
    out.append(f"medians of {run.repetitions} repetitions of at least {run.min_time:g}s each; "
               "one sample = one filter output")
    for build in BUILDS:
        c = context[build]
        out.append(f"OpenBLAS {build}: {c.get('openblas_config', '?')}; core "
                   f"{c.get('openblas_corename', '?')}; {c.get('openblas_num_threads', '?')} "
                   "thread(s) unless swept")
    out.append("")

    lengths = sorted({k[2] for k in sweep if k[3] is None})
    out.append("ns per sample against filter length n")
    out.append(f"{'n =':<38}" + "".join(f" {n:10d}" for n in lengths))

    def row(label, build, bench):
        cells = [sweep.get((build, bench, n, None)) for n in lengths]
        out.append(f"{label:<38}" + "".join(f" {number(ns(c)) if c else '-':>10}" for c in cells))

    for label, bench in PROGRAM_ROWS:
        row(label, "program", bench)
    for build in BUILDS:
        for label, bench in LIBRARY_ROWS:
            row(f"{label} ({build})", build, bench)
    out.append("")

    out.append(f"ratios at n = {TAPS} (medians of {run.ratio_repetitions} repetitions)")
    rows = [r for r in RATIOS if r[1]] + [(label, build, a, b, goal) for build in BUILDS
                                          for label, fixed, a, b, goal in RATIOS if not fixed]
    for label, build, a, b, goal in rows:
        x, y = ratios.get((build, a, TAPS, None)), ratios.get((build, b, TAPS, None))
        name = label if build == "program" else f"{label} ({build})"
        if not (x and y):
            out.append(f"{name:<44} {'-':>8}")
            continue
        r = ns(x) / ns(y)
        out.append(f"{name:<44} {r:8.3f}   {'within' if r <= goal else 'OVER'} {goal:g}")
    out.append("")
    out.append(f"throughput at n = {TAPS} (same runs)")
    out.append(f"{'':<38} {'ns/sample':>10} {'samples/s':>12} {'GB/s':>8}")
    rates = [(label, "program", bench) for label, bench in
             (("in-program fir", "fir"), ("in-program adaptive iteration", "adaptive_iteration"),
              ("float-add chain", "add_chain"))]
    rates += [(f"{label} ({build})", build, bench) for build in BUILDS for label, bench in LIBRARY_ROWS]
    for label, build, bench in rates:
        r = ratios.get((build, bench, TAPS, None))
        if r:
            out.append(f"{label:<38} {ns(r):10.0f} {r['items_per_second']:12.0f} "
                       f"{r['bytes_per_second'] / 1e9:8.1f}")
    out.append("")

    out.append(f"thread sweep at n = {TAPS}: ns per sample; in brackets the OpenBLAS threads in effect")
    swept = {(b, bench[:-len("_threads")], t): r for (b, bench, n, t), r in sweep.items()
             if n == TAPS and t is not None and bench.endswith("_threads")}
    most = max((t for _, _, t in swept), default=0)
    for build in BUILDS:
        out.append(f"{build + ' OpenBLAS, threads':<22}" + "".join(f" {k:>16}" for k in THREAD_KERNELS))
        for t in range(1, most + 1):
            cells = []
            for k in THREAD_KERNELS:
                r = swept.get((build, k, t))
                cells.append(f"{ns(r):.0f} ({int(r['blas_threads'])})" if r else "-")
            out.append(f"{t:<22d}" + "".join(f" {c:>16}" for c in cells))
    return "\n".join(out) + "\n", swept


def series(table, build, bench):
    points = sorted((n, ns(r)) for (b, k, n, t), r in table.items()
                    if b == build and k == bench and t is None)
    return [p[0] for p in points], [p[1] for p in points]


def plot(run, sweep, swept, context, path):
    plt = pyplot()
    fig, (left, right) = plt.subplots(1, 2, figsize=(16, 7), dpi=100)
    c = context["serial"]
    config = " ".join(c.get("openblas_config", "OpenBLAS ?").split()[:2])
    fig.suptitle(f"keltra kernel benchmarks: time per filter output\n{config}, core "
                 f"{c.get('openblas_corename', '?')}, {c.get('num_cpus', '?')} processors; "
                 f"medians of {run.repetitions}", fontsize=12)
    # One colour per kernel; library kernels solid, bare OpenBLAS dashed, the
    # latency floor black.
    lines = [("add_chain", "program", "#000000", ":", "+", "float-add latency chain (n additions)"),
             ("fir", "program", "#b2182b", "-", "o", "in-program fir"),
             ("adaptive_iteration", "program", "#ef8a62", "-", "s",
              "in-program adaptive iteration (delay+fir+lms)"),
             ("keltra_fir", "serial", "#2166ac", "-", "^", "keltra_fir"),
             ("keltra_lms", "serial", "#1b7837", "-", "v", "keltra_lms"),
             ("keltra_fir_lms", "serial", "#762a83", "-", "D", "keltra_fir + keltra_lms"),
             ("cblas_sdot", "serial", "#67a9cf", "--", "^", "bare cblas_sdot"),
             ("cblas_saxpy", "serial", "#7fbf7b", "--", "v", "bare cblas_saxpy")]
    for bench, build, colour, style, marker, label in lines:
        x, y = series(sweep, build, bench)
        left.plot(x, y, color=colour, ls=style, marker=marker, lw=2, label=label)
    left.set(xscale="log", yscale="log", xlabel="filter length n (taps)", ylabel="ns per sample",
             title="per-sample time against filter length (library: serial OpenBLAS)")
    left.grid(True, which="both", color="#dddddd")
    left.legend(loc="lower right", fontsize=9)

    colours = {"keltra_fir": "#2166ac", "keltra_lms": "#1b7837", "keltra_fir_lms": "#762a83"}
    names = {"keltra_fir": "keltra_fir", "keltra_lms": "keltra_lms",
             "keltra_fir_lms": "keltra_fir + keltra_lms"}
    for build, style in (("pthread", "-"), ("serial", "--")):
        for k in THREAD_KERNELS:
            points = sorted((t, ns(r)) for (b, kk, t), r in swept.items() if b == build and kk == k)
            right.plot([p[0] for p in points], [p[1] for p in points], color=colours[k], ls=style,
                       marker="o" if build == "pthread" else "s", lw=2,
                       label=names[k] + ("" if build == "pthread" else " (serial)"))
    right.set(xlabel="OpenBLAS threads (keltra_set_num_threads)", ylabel="ns per sample",
              title=f"thread scaling at n = {TAPS} (solid: pthread OpenBLAS, dashed: serial)")
    right.set_ylim(bottom=0)
    right.grid(True, color="#dddddd")
    right.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=3, fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def make(run):
    sweep, ratios, context = {}, {}, {}
    for build, exe, name in (("program", run.exe("serial", "filters_bench"), "filters"),
                             ("serial", run.exe("serial", "keltra_bench"), "keltra-serial"),
                             ("pthread", run.exe("pthread", "keltra_bench"), "keltra-pthread")):
        results = run.bench(name, exe, run.repetitions, run.min_time)
        sweep.update(medians(results, build))
        context[build] = results.context
        pairs = PROGRAM_PAIRS if build == "program" else LIBRARY_PAIRS
        ratios.update(medians(run.bench(f"{name}-ratios", exe, run.ratio_repetitions,
                                        run.ratio_min_time, pairs), build))
    text, swept = tables(run, sweep, ratios, context)
    write_text(run.out / "kernels.txt", text)
    plot(run, sweep, swept, context, run.out / "kernels.png")
    return text


SECTION = Section("kernels", make, targets={"serial": ["filters_bench", "keltra_bench"],
                                            "pthread": ["keltra_bench"]})
