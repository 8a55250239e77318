#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Counts a board's timer interrupts in one thread while another samples an ADC channel.

    python3 sample_while_counting.py [--board 0] [--seconds 1]

A kyra.Board may be shared by Python threads: its calls take turns, each
holding the board for the whole call.  So the counting thread takes the
interrupts that came (count_interrupts(0.0) returns at once) every 10 ms
and sleeps in between, rather than holding the board in a long wait while
a sample waits for it.  Interrupts are enabled before the thread starts.
"""
import argparse
import sys
import threading
import time

import kyra


def run(board, seconds):
    """(samples of ADC1 channel 0, interrupts counted) over seconds."""
    board.enable_interrupts()
    board.start_timer(1000.0)
    done = threading.Event()
    counted = [0]

    def count():
        while not done.is_set():
            counted[0] += board.count_interrupts(0.0)
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    samples = []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            samples.append(board.adc_read(kyra.Adc.adc1, 0, kyra.AdcRange.bipolar_10v))
            time.sleep(0.01)
    finally:
        done.set()
        counter.join()
        board.stop_timer()
        counted[0] += board.count_interrupts(0.01)   # those still on their way
        board.disable_interrupts()
    return samples, counted[0]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", type=int, default=0, help="board slot (default 0)")
    parser.add_argument("--seconds", type=float, default=1.0, help="seconds to run (default 1)")
    args = parser.parse_args(argv)
    try:
        with kyra.Board(args.board) as board:
            samples, counted = run(board, args.seconds)
    except kyra.Error as e:
        print("sample_while_counting: %s" % e, file=sys.stderr)
        return 1
    mean = sum(samples) / len(samples) if samples else 0.0
    print("%d samples of ADC1 channel 0 (mean %.4f V) while %d interrupts were counted"
          % (len(samples), mean, counted))
    return 0


if __name__ == "__main__":
    sys.exit(main())
