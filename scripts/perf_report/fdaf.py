"""The frequency-domain adaptive filter (keltra_fdaf): the whole adaptive
workload (300000 samples, 100000 taps) at three block sizes and through
keltra_fir + keltra_lms in one run (fdaf_bench), and how each learns
(fdaf_learning: mean squared error over the windows the goals name, and
learning curves). Writes fdaf.txt, fdaf.png, fdaf_mse.txt, fdaf_curves.dat."""

import numpy as np

from common import Failed, Section, pyplot, say, write_text

BLOCKS = [256, 1024, 4096]
NOISE_FLOOR = 1.0 / 12.0


def plot(curves, path):
    with open(curves) as f:
        names = f.readline().rstrip("\n").split("\t")
    data = np.loadtxt(curves, delimiter="\t", skiprows=1, ndmin=2)
    plt = pyplot()
    fig, axes = plt.subplots(1, 2, figsize=(16, 6.5), dpi=100)
    fig.suptitle("keltra_fdaf learning the adaptive workload (100000 taps), beside sample LMS")
    for ax, title, log in ((axes[0], "first 60000 iterations", False),
                           (axes[1], "whole run (logarithmic iteration axis)", True)):
        for c in range(1, data.shape[1]):
            ax.plot(data[:, 0], data[:, c], lw=2.5 if c == 1 else 1.5, label=names[c])
        ax.axhline(NOISE_FLOOR, color="#000000", ls="--", label="noise floor 1/12")
        if log:
            ax.set_xscale("log")
            ax.set_xlim(1000, 300000)
        else:
            ax.set_xlim(0, 60000)
        ax.set_ylim(0.075, 0.2)
        ax.set(title=title, xlabel="iteration", ylabel="mean squared error of d - y (windows of 1000)")
        ax.grid(True)
        ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def make(run):
    results = run.bench("fdaf", run.exe("serial", "fdaf_bench"), run.repetitions, run.ratio_min_time)
    seconds = {name: r["real_s"] for name, r in results.short().items()}
    say("running fdaf_learning (sample LMS takes a few seconds)")
    mse = run.command("fdaf_learning", [run.exe("serial", "fdaf_learning"), "--curves",
                                        run.out / "fdaf_curves.dat", *BLOCKS], capture=True)
    write_text(run.out / "fdaf_mse.txt", mse)

    lms = seconds.get("sample_lms_workload")
    if lms is None:
        raise Failed("no sample_lms_workload result")
    out = [f"keltra_fdaf: the whole adaptive workload, one thread (medians of {run.repetitions} "
           "repetitions)",
           f"{'':36} {'seconds':>10} {'x faster':>14}   goal at block 1024",
           f"{'keltra_fir + keltra_lms (sample LMS)':36} {lms:10.3f}"]
    for block in BLOCKS:
        s = seconds.get(f"fdaf_workload/block:{block}")
        if s is None:
            raise Failed(f"no fdaf_workload result at block {block}")
        goal = ""
        if block == 1024:
            goal = (f"<= 0.05 s {'met' if s <= 0.05 else 'MISSED'}, "
                    f">= 60x {'met' if lms / s >= 60 else 'MISSED'}")
        out.append(f"{'keltra_fdaf, block ' + str(block):36} {s:10.4f} {lms / s:14.0f}   {goal}")
    text = "\n".join(out) + "\n\n" + mse
    write_text(run.out / "fdaf.txt", text)
    plot(run.out / "fdaf_curves.dat", run.out / "fdaf.png")
    return text


SECTION = Section("fdaf", make, targets={"serial": ["fdaf_bench", "fdaf_learning"]})
