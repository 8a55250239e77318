# SPDX-License-Identifier: GPL-2.0
"""board.scan(): timed acquisition read in NumPy blocks.

The DAC drives the ADC inputs of the loopback board (DAC channel n, ADC
channel n), so every sample is known; the tests let the whole scan happen
(rig.elapse) before reading, so that they hold both in process, where time
moves only when told, and in a guest.  A guest that falls behind (TCG on a
loaded host) misses ticks: the tests there allow them, as long as each shows
as a gap in the sequence numbers; in process none is missed.
"""
import errno

import numpy
import pytest

import kyra

RATE = 1000.0
STEP = kyra.span(kyra.AdcRange.bipolar_10v).step


def setpoints(board):
    """DAC channel n to n - 3.5 V; returns the volts set, per channel."""
    board.dac_set_range(kyra.DacRange.bipolar_10v)
    volts = [n - 3.5 for n in range(8)]
    for n, v in enumerate(volts):
        board.dac_write(n, v)
    return numpy.array(volts)


def adc1(n):
    return [kyra.ScanChannel.adc(kyra.Adc.adc1, c) for c in range(n)]


def test_blocks_of_a_finite_scan(rig, board):
    want = setpoints(board)
    with board.scan(adc1(8), rate=RATE, count=200, block=50) as scan:
        assert scan.rate == RATE and scan.period == pytest.approx(1e-3)
        assert [c.name for c in scan.channels] == ["ADC1.%d" % c for c in range(8)]
        rig.elapse(0.3)
        blocks = list(scan)
        status = scan.status()
        missed = status.missed
        assert scan.ended and scan.lost == missed
    # A count is of ticks: a missed one is a scan fewer, still ending at tick 199.
    assert sum(len(b) for b in blocks) == 200 - missed and all(len(b) <= 50 for b in blocks)
    volts = numpy.concatenate([b.volts for b in blocks])
    times = numpy.concatenate([b.times for b in blocks])
    seq = numpy.concatenate([b.seq for b in blocks])
    assert volts.dtype == numpy.float64 and volts.shape == (200 - missed, 8)
    assert times.dtype == numpy.int64 and seq.dtype == numpy.uint64
    assert blocks[0].codes.dtype == numpy.uint16 and blocks[0].codes.shape == (50, 8)
    gaps = int(seq[0]) + int((numpy.diff(seq) - 1).sum()) + 199 - int(seq[-1])
    assert (numpy.diff(seq) >= 1).all() and int(seq[-1]) <= 199 and gaps == missed
    assert sum(b.lost for b in blocks) == missed - (199 - int(seq[-1]))  # those after the last, in no block
    assert (numpy.diff(times) > 0).all()
    assert abs(volts - want).max() <= 2 * STEP
    assert all(b.dropped == 0 for b in blocks)
    assert blocks[-1].ended
    assert status.state == kyra.ScanStatus.State.done and status.taken == 200 - missed
    if rig.in_process:
        assert missed == 0 and (numpy.diff(times) == 1000000).all()


def test_read_fills_arrays_in_place(rig, board):
    setpoints(board)
    with board.scan([(kyra.Adc.adc2, 5, kyra.AdcRange.bipolar_5v), kyra.ScanChannel.timer_count()],
                    rate=RATE, count=30) as scan:
        rig.elapse(0.1)
        block = scan.read(100, timeout=1.0)
    assert len(block) == 30 and block.ended
    # The rows read are views of the arrays the driver's records were
    # converted into, not copies.
    assert block.volts.base is not None and block.volts.shape == (30, 2)
    assert abs(block.volts[:, 0] - 1.5).max() <= 2 * kyra.span(kyra.AdcRange.bipolar_5v).step
    assert (block.volts[:, 1] == block.codes[:, 1]).all()
    # The timer counts on; a guest that samples a tick late (after the next
    # period end) reads the count a tick on.
    steps = numpy.diff(block.codes[:, 1].astype(int))
    assert (steps > 0).all() if rig.in_process else (steps >= 0).all() and steps.sum() > 0


def test_drop_oldest_counts_what_it_dropped(rig, board):
    with board.scan(adc1(1), rate=RATE, buffer=32, overflow=kyra.Overflow.drop_oldest) as scan:
        rig.elapse(0.2)
        scan.stop()                 # what is buffered stays: the newest 32
        block = scan.read(1000, timeout=1.0)
        assert len(block) == 32
        assert block.dropped > 0
        # The buffer kept the newest 32: the first sequence number read says
        # how many went before it.
        assert block.dropped <= int(block.seq[0]) <= block.dropped + block.missed
        assert block.lost == block.dropped + block.missed
        if rig.in_process:
            assert block.missed == 0 and (numpy.diff(block.seq) == 1).all()


def test_overflow_stops_the_scan(rig, board):
    with board.scan(adc1(1), rate=RATE, buffer=32) as scan:
        rig.elapse(0.2)
        status = scan.status()
        assert status.state == kyra.ScanStatus.State.overflow
        assert status.buffered == 32 and status.dropped >= 1
        block = scan.read(1000, timeout=1.0)
        assert len(block) == 32 and block.ended


def test_the_with_block_gives_the_board_back(rig, board):
    with board.scan(adc1(1), rate=RATE) as scan:
        with pytest.raises(kyra.Error) as e:
            board.start_timer(100.0)
        assert e.value.errno == errno.EBUSY
        with pytest.raises(kyra.Error) as e:
            board.scan(adc1(1))
        assert e.value.errno == errno.EBUSY
    with pytest.raises(kyra.Error) as e:
        scan.status()
    assert e.value.errno == errno.EBADF
    assert board.start_timer(100.0) == 100.0
    board.stop_timer()


@pytest.mark.parametrize("kwargs, code, text", [
    (dict(channels=[]), errno.EINVAL, "0 channels (1-16)"),
    (dict(channels=adc1(1) * 17), errno.EINVAL, "17 channels (1-16)"),
    (dict(channels=[(kyra.Adc.adc1, 9)]), errno.EINVAL, "no such ADC channel (0-7)"),
    (dict(channels=adc1(1), rate=2e6), errno.EDOM, "rate 2e+06 Hz is outside"),
    (dict(channels=adc1(1), buffer=70000), errno.EINVAL, "buffer of 70000 scans"),
    (dict(channels=adc1(1), trigger=kyra.ScanTrigger(kyra.ScanTrigger.Kind.input_rising, line=99)),
     errno.EINVAL, "trigger line 99 does not exist"),
])
def test_settings_refused(board, kwargs, code, text):
    with pytest.raises(kyra.Error) as e:
        board.scan(**kwargs)
    assert e.value.errno == code and text in str(e.value)
    assert e.value.node == "/dev/kyraPCI_0" and e.value.operation == "set up a scan"


def test_nothing_to_read_times_out(board):
    with board.scan(adc1(1), rate=20.0, trigger=kyra.ScanTrigger(kyra.ScanTrigger.Kind.input_high, line=1)) as scan:
        with pytest.raises(kyra.TimeoutError) as e:
            scan.read(10, timeout=0.05)
        assert "no scan within 50 ms" in str(e.value)
        assert scan.status().state == kyra.ScanStatus.State.armed
