#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Scans channels 0-7 of ADC1 at 1 kHz for 10 s, timed by the board's timer
and sampled in the kernel, and plots the eight signals against time.

    python3 scan_sine.py [--board 0] [--rate 1000] [--seconds 10] [--out scan.png]
    python3 scan_sine.py --from-csv scan.csv [--out scan.png]

On the virtual board, give ADC1's channels a sine first (its signal
sources, board/README.md); on a real board, wire a generator to them.  With
--from-csv it plots what the C++ example (scan_sine++) or kyra scan wrote
instead of scanning.  Exit status 3 when a scan was lost, as kyra scan's.
"""
import argparse
import sys

import numpy

import kyra

CHANNELS = 8
RANGE = kyra.AdcRange.bipolar_10v


def acquire(board, rate, seconds, on_block=None):
    """Times (s from the first scan), volts (scans x 8), sequence numbers and
    the scan's loss (lost, dropped, missed)."""
    channels = [kyra.ScanChannel.adc(kyra.Adc.adc1, c, RANGE) for c in range(CHANNELS)]
    count = round(rate * seconds)
    times, volts, seq = [], [], []
    with board.scan(channels, rate=rate, count=count, timeout=5.0) as scan:
        last = None
        for block in scan:          # a tenth of a second's scans at a time
            times.append(block.times)
            volts.append(block.volts)
            seq.append(block.seq)
            last = block
            if on_block:
                on_block(block)
        loss = (scan.lost, last.dropped if last else 0, last.missed if last else 0)
    times = numpy.concatenate(times)
    return (times - times[0]) * 1e-9, numpy.concatenate(volts), numpy.concatenate(seq), loss


def read_csv(path):
    """Times, volts and the channel names of a CSV with columns seq, time_s, ..."""
    with open(path) as f:
        names = f.readline().strip().split(",")[2:]
    data = numpy.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    return data[:, 1], data[:, 2:], names


def plot(times, volts, names, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(10, 5), dpi=100)
    for c, name in enumerate(names):
        ax.plot(times, volts[:, c], linewidth=0.8, label=name)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("volts")
    ax.set_title(title)
    ax.grid(True, linewidth=0.3)
    ax.legend(loc="upper right", ncol=4, fontsize="small")
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", type=int, default=0, help="board slot (default 0)")
    parser.add_argument("--rate", type=float, default=1000.0, help="scans per second (default 1000)")
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds to scan (default 10)")
    parser.add_argument("--from-csv", metavar="CSV", help="plot this CSV instead of scanning")
    parser.add_argument("--out", default="scan.png", help="PNG to write (default scan.png)")
    args = parser.parse_args(argv)
    if args.from_csv:
        times, volts, names = read_csv(args.from_csv)
        plot(times, volts, names, args.out, "KYRA-PCI scan (%s)" % args.from_csv)
        print("%d scans of %d channels from %s; plot in %s" % (len(times), len(names), args.from_csv, args.out))
        return 0
    try:
        with kyra.Board(args.board) as board:
            times, volts, seq, (lost, dropped, missed) = acquire(board, args.rate, args.seconds)
    except kyra.Error as e:
        print("scan_sine: %s" % e, file=sys.stderr)
        return 1
    names = ["ADC1.%d" % c for c in range(CHANNELS)]
    plot(times, volts, names, args.out, "KYRA-PCI scan, %d channels at %g Hz" % (CHANNELS, args.rate))
    print("%d scans of %d channels at %g Hz over %.3f s; %d lost, %d dropped, %d missed; plot in %s"
          % (len(seq), CHANNELS, args.rate, times[-1], lost, dropped, missed, args.out))
    return 3 if lost or dropped or missed else 0


if __name__ == "__main__":
    sys.exit(main())
