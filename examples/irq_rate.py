#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Counts a board's timer interrupts for a few seconds and prints the rate.

    python3 irq_rate.py [--board 0] [--hz 1000] [--seconds 3]

One line per second with the interrupts counted in it, then the mean rate
against the timer's.
"""
import argparse
import sys

import kyra


def count(board, hz, seconds):
    """Interrupts counted in each second of a run of the timer at hz."""
    board.enable_interrupts()
    try:
        rate = board.start_timer(hz)
        try:
            per_second = [board.count_interrupts(1.0) for _ in range(seconds)]
        finally:
            board.stop_timer()
    finally:
        board.disable_interrupts()
    return rate, per_second


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", type=int, default=0, help="board slot (default 0)")
    parser.add_argument("--hz", type=float, default=1000.0, help="timer frequency (default 1000)")
    parser.add_argument("--seconds", type=int, default=3, help="seconds to count (default 3)")
    args = parser.parse_args(argv)
    try:
        with kyra.Board(args.board) as board:
            rate, per_second = count(board, args.hz, args.seconds)
    except kyra.Error as e:
        print("irq_rate: %s" % e, file=sys.stderr)
        return 1
    for i, n in enumerate(per_second, 1):
        print("second %d: %d interrupts" % (i, n))
    mean = sum(per_second) / len(per_second) if per_second else 0.0
    print("rate %.1f Hz, timer at %.1f Hz (%+.2f %%)" % (mean, rate, 100.0 * (mean - rate) / rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
