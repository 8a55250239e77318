#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A recording of kyra record as a picture.

    kyra-plot RECORDING.h5|RECORDING.csv -o PICTURE.png [--channels ADC1.0,ADC1.3]

Time in seconds from the first scan, volts (or codes), one trace per
channel; where scans were lost (the recording's gaps) a red band marks the
missing time.  HDF5 is read with h5py, CSV with NumPy.

    kyra record -c 1.0-7 -f 1000 -t 10 -o run.h5
    kyra-plot run.h5 -o run.png

Installed as kyra-plot (python3-kyra; kyra-plot(1)), and as the example
record_plot.py.
"""
import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def read_hdf5(path):
    import h5py

    # swmr=True: also a recording still being written, or whose writer died.
    with h5py.File(path, "r", swmr=True) as f:
        s = f["samples"]
        n = min(s.shape[0], f["time_ns"].shape[0], f["seq"].shape[0])
        names = [str(c) for c in s.attrs["channels"]]
        unit = str(s.attrs.get("unit", "V"))
        return (f["time_ns"][:n], f["seq"][:n], s[:n], names, unit,
                float(f.attrs["period_ns"]), str(f.attrs.get("node", "")))


def read_csv(path):
    meta = {}
    with open(path) as f:
        for line in f:
            if not line.startswith("#"):
                header = line.strip().split(",")
                break
            key, _, value = line[2:].partition(": ")
            meta[key] = value.strip()
    data = np.genfromtxt(path, delimiter=",", comments="#", skip_header=0, names=None,
                         invalid_raise=False)
    data = data[~np.isnan(data[:, 0])] if data.ndim == 2 else data.reshape(1, -1)
    return (data[:, 1].astype(np.int64), data[:, 0].astype(np.uint64), data[:, 3:], header[3:],
            meta.get("samples_unit", "V"), float(meta.get("period_ns", "0")), meta.get("node", ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("recording")
    ap.add_argument("-o", "--output", required=True, help="the PNG to write")
    ap.add_argument("--channels", help="channels to draw, comma-separated (default: all)")
    a = ap.parse_args()
    me = ap.prog
    try:
        reader = read_csv if a.recording.endswith(".csv") else read_hdf5
        t_ns, seq, samples, names, unit, period_ns, node = reader(a.recording)
    except (OSError, KeyError, ValueError) as e:
        print(f"{me}: {a.recording}: {e}", file=sys.stderr)
        return 1
    if len(seq) == 0:
        print(f"{me}: {a.recording}: no scans", file=sys.stderr)
        return 1
    pick = range(len(names))
    if a.channels:
        want = a.channels.split(",")
        missing = [c for c in want if c not in names]
        if missing:
            print(f"{me}: {a.recording}: no channel {', '.join(missing)} (has {', '.join(names)})",
                  file=sys.stderr)
            return 2
        pick = [names.index(c) for c in want]

    t = (t_ns - t_ns[0]) * 1e-9
    fig, ax = plt.subplots(figsize=(10, 5), dpi=100)
    for c in pick:
        ax.plot(t, samples[:, c], lw=1, label=names[c])
    # Gaps: the sequence numbers jump; the band covers the missing ticks.
    jumps = np.nonzero(np.diff(seq.astype(np.int64)) > 1)[0]
    for j in jumps:
        ax.axvspan(t[j], t[j + 1], color="red", alpha=0.25, lw=0)
        ax.axvline(t[j + 1], color="red", lw=0.8, ls="--")
    lost = int(np.sum(np.diff(seq.astype(np.int64)) - 1)) if len(seq) > 1 else 0
    ax.set_xlabel("time (s)")
    ax.set_ylabel("volts" if unit == "V" else unit)
    rate = f", {1e9 / period_ns:g} scans/s" if period_ns else ""
    ax.set_title(f"{a.recording}: {node}{rate}, {len(seq)} scans, {lost} lost in {len(jumps)} gaps")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize="small", ncol=min(4, len(pick)))
    fig.tight_layout()
    fig.savefig(a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
