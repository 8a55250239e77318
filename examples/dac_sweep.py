#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Sweeps a DAC channel over a range, reads the voltage looped back on the
same channel of ADC1 and ADC2, and saves a plot of set against measured.

    python3 dac_sweep.py [--board 0] [--channel 0] [--points 21] [--out sweep.png]

Needs a board whose DAC channel n is wired to channel n of both ADCs (the
virtual board's loopback).  The PNG carries the figures it shows as a text
chunk "kyra-sweep" (one "set adc1 adc2" line per point), for a program to
check.
"""
import argparse
import sys

import numpy

import kyra

DAC_RANGE = kyra.DacRange.bipolar_10v
ADC_RANGE = kyra.AdcRange.bipolar_10v


def sweep(board, channel, points):
    """The set voltages and what each ADC measured, as three arrays."""
    span = kyra.span(DAC_RANGE)
    setpoints = numpy.linspace(span.low, span.high, points)
    measured = numpy.empty((2, points))
    board.dac_set_range(DAC_RANGE)
    for i, volts in enumerate(setpoints):
        board.dac_write(channel, volts)
        for j, adc in enumerate((kyra.Adc.adc1, kyra.Adc.adc2)):
            measured[j, i] = board.adc_read(adc, channel, ADC_RANGE)
    board.dac_write(channel, 0.0)
    return setpoints, measured[0], measured[1]


def plot(setpoints, adc1, adc2, channel, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 6), dpi=100)
    ax.plot(setpoints, setpoints, color="0.6", linewidth=1, label="set = measured")
    ax.plot(setpoints, adc1, "o", color="tab:blue", markersize=4, label="ADC1")
    ax.plot(setpoints, adc2, "s", color="tab:red", markersize=10, markerfacecolor="none",
            label="ADC2")
    ax.set_xlabel("DAC channel %d set (V)" % channel)
    ax.set_ylabel("ADC channel %d measured (V)" % channel)
    ax.set_title("KYRA-PCI loopback")
    ax.grid(True, linewidth=0.3)
    ax.legend(loc="upper left")
    figures = "\n".join("%.6f %.6f %.6f" % row for row in zip(setpoints, adc1, adc2))
    fig.savefig(path, metadata={"kyra-sweep": figures})
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", type=int, default=0, help="board slot (default 0)")
    parser.add_argument("--channel", type=int, default=0, help="DAC and ADC channel (default 0)")
    parser.add_argument("--points", type=int, default=21, help="points of the sweep (default 21)")
    parser.add_argument("--out", default="sweep.png", help="PNG to write (default sweep.png)")
    args = parser.parse_args(argv)
    try:
        with kyra.Board(args.board) as board:
            setpoints, adc1, adc2 = sweep(board, args.channel, args.points)
    except kyra.Error as e:
        print("dac_sweep: %s" % e, file=sys.stderr)
        return 1
    worst = max(abs(adc1 - setpoints).max(), abs(adc2 - setpoints).max())
    plot(setpoints, adc1, adc2, args.channel, args.out)
    print("%d points from %.2f V to %.2f V; largest difference %.4f V; plot in %s"
          % (args.points, setpoints[0], setpoints[-1], worst, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
