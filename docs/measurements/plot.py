#!/usr/bin/env python3
"""Draws the measurement pages' tables and plots from the data files.

Each file in data/ is one table as measured: comment lines first
(`# title:`, `# measured:` the date, `# machine:` the machine and its
conditions, `# program:` what measured it), then a tab-separated header
row and the rows, cells as the figures were written. For every file this
writes <name>.md (a Markdown table and a line naming date, machine and
program) and, for the files PLOTS names, <name>.png.

    /usr/bin/python3 docs/measurements/plot.py [DATA_DIR [OUT_DIR]]

The docs build runs it (docs/_ext/keltra_docs.py) into docs/_generated/.
Needs numpy and matplotlib (Debian: python3-numpy, python3-matplotlib).
"""

import io
import os
import re
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
META_KEYS = ("title", "measured", "machine", "program")


class Table:
    def __init__(self, name, meta, header, rows):
        self.name, self.meta, self.header, self.rows = name, meta, header, rows

    def column(self, title):
        return [row[self.header.index(title)] for row in self.rows]


def read(path):
    """The table in path; a missing date, machine or program is an error."""
    meta, header, rows = {}, None, []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip():
            continue
        if line.startswith("#"):
            key, _, value = line[1:].partition(":")
            meta[key.strip()] = value.strip()
            continue
        cells = line.split("\t")
        if header is None:
            header = cells
        else:
            cells += [""] * (len(header) - len(cells))
            if len(cells) != len(header):
                raise ValueError(f"{path}:{number}: {len(cells)} cells under {len(header)} columns")
            rows.append(cells)
    missing = [key for key in META_KEYS if not meta.get(key)]
    if missing or header is None:
        raise ValueError(f"{path}: no {', '.join(missing) or 'header row'}")
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", meta["measured"]):
        raise ValueError(f"{path}: measured: {meta['measured']!r} is not a date (YYYY-MM-DD)")
    return Table(Path(path).stem, meta, header, rows)


def markdown(table):
    """The table in Markdown, with the line that says where it comes from."""
    def row(cells):
        return "| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |"
    lines = [row(table.header), "|" + "---|" * len(table.header)]
    lines += [row(cells) for cells in table.rows]
    meta = table.meta
    lines += ["", f"*{meta['title']}.* Measured {meta['measured']} on {meta['machine']}; "
              f"program: `{meta['program']}`; data: `docs/measurements/data/{table.name}.tsv`.", ""]
    return "\n".join(lines)


def numbers(cell):
    """The decimal numbers in a cell, in order ("2.9 / 3.1 / 7.1" -> [2.9, 3.1, 7.1])."""
    return [float(value) for value in re.findall(r"-?\d+(?:\.\d+)?", cell)]


def first_number(cell):
    found = numbers(cell)
    return found[0] if found else np.nan


def plain(text):
    return text.replace("`", "")


# Each plot: a function of the table and a matplotlib Axes.

def plot_programs(table, ax):
    names = [plain(name) for name in table.column("program")]
    wall = [first_number(cell) for cell in table.column("wall time")]
    ax.barh(names[::-1], wall[::-1], color="tab:blue")
    ax.set_xscale("log")
    ax.set_xlabel("wall time of the process, s (log scale)")


def plot_elms_threads(table, ax):
    threads = np.array([first_number(cell) for cell in table.column("threads")])
    seconds = np.array([first_number(cell) for cell in table.column("seconds")])
    ax.plot(threads, seconds, "o-", label="keltra_elms")
    ax.plot(threads, seconds[0] / threads * threads[0], "--", color="grey",
            label="one thread's time / threads")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(threads, [str(int(t)) for t in threads])
    ax.set_xlabel("threads")
    ax.set_ylabel("seconds for the workload")
    ax.legend()


def grouped_bars(ax, groups, series, values, ylabel, log=False):
    width = 0.8 / len(series)
    x = np.arange(len(groups))
    for i, name in enumerate(series):
        ax.bar(x + (i - (len(series) - 1) / 2) * width, values[i], width, label=name)
    ax.set_xticks(x, groups, rotation=30, ha="right")
    ax.set_ylabel(ylabel)
    ax.legend(fontsize="small", ncol=2, loc="upper left")
    if log:   # room for the legend above the bars
        ax.set_yscale("log")
        ax.set_ylim(top=np.nanmax(values) * 6)
    else:
        ax.set_ylim(top=np.nanmax(values) * 1.35)


def plot_echo_final(table, ax):
    rows = [row for row in table.rows if not row[0].startswith("CPU")]   # ERLE rows only
    series = [plain(title) for title in table.header[1:]]
    values = [[first_number(row[i + 1]) for row in rows] for i in range(len(series))]
    grouped_bars(ax, [row[0] for row in rows], series, values, "final ERLE, dB")


def plot_rt_cpu(table, ax):
    column = table.header.index("CPU free-running ms/s k / w / z")
    groups = [row[0] for row in table.rows]
    triples = [numbers(row[column]) for row in table.rows]
    series = ["keltra", "keltra, worker threads", "zita-convolver"]
    values = [[triple[i] for triple in triples] for i in range(3)]
    grouped_bars(ax, groups, series, values, "CPU free-running, ms per s of audio", log=True)


def plot_setup(table, ax):
    series = table.header[1:]
    groups = [row[0] for row in table.rows]
    values = [[numbers(row[i + 1])[1] for row in table.rows] for i in range(len(series))]
    grouped_bars(ax, groups, series, values, "ms to create an engine (median)")


def plot_survey(table, ax):
    rooms = table.header[2:]
    scenes = [row[0] + ("" if row[1] == "16 kHz" else f" ({row[1]})") for row in table.rows]
    y = np.arange(len(scenes))
    for i, room in enumerate(rooms):
        differences = [numbers(row[2 + i])[0] - numbers(row[2 + i])[1] for row in table.rows]
        ax.plot(differences, y, "o", label=room)
    ax.axvline(0, color="grey", linewidth=0.8)
    ax.set_yticks(y, scenes, fontsize="small")
    ax.invert_yaxis()
    ax.set_xlabel("final ERLE, keltra_fdaf at 0.5 minus Speex DSP, dB")
    ax.legend(fontsize="small")


PLOTS = {
    "programs_full_run": (plot_programs, (7, 3.2)),
    "elms_threads": (plot_elms_threads, (5, 3.5)),
    "echo_final_erle": (plot_echo_final, (7, 4)),
    "rt_quick": (plot_rt_cpu, (8, 4.5)),
    "rt_setup": (plot_setup, (7, 4)),
    "echo_survey": (plot_survey, (7, 8)),
}


def write_if_changed(path, data):
    if path.exists() and path.read_bytes() == data:
        return
    temporary = path.with_name(f".{path.name}.{os.getpid()}")
    temporary.write_bytes(data)
    temporary.replace(path)


def draw(table, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot
    function, size = PLOTS[table.name]
    figure, ax = pyplot.subplots(figsize=size)
    function(table, ax)

    ax.grid(True, alpha=0.3)
    figure.tight_layout()
    data = io.BytesIO()
    # No date or version in the file: the same data draw the same bytes.
    figure.savefig(data, format="png", dpi=100, metadata={"Software": None})
    pyplot.close(figure)
    write_if_changed(out_dir / f"{table.name}.png", data.getvalue())


def write_all(data_dir=HERE / "data", out_dir=HERE.parent / "_generated" / "measurements"):
    data_dir, out_dir = Path(data_dir), Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    tables = [read(path) for path in sorted(data_dir.glob("*.tsv"))]
    unknown = set(PLOTS) - {table.name for table in tables}
    if unknown:
        raise ValueError(f"plots of missing data files: {', '.join(sorted(unknown))}")
    for table in tables:
        write_if_changed(out_dir / f"{table.name}.md", markdown(table).encode())
        if table.name in PLOTS:
            draw(table, out_dir)
    return tables


if __name__ == "__main__":
    arguments = sys.argv[1:]
    write_all(*arguments[:2])
