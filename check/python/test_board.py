# SPDX-License-Identifier: GPL-2.0
"""The module kyra on a loopback board: figures, and every error path.

The default board wires DAC channel n to ADC1 and ADC2 channel n, and
output line 32+k to input line k.
"""
import _thread
import errno
import subprocess
import sys
import threading
import time

import pytest

import kyra
from conftest import IN_PROCESS
from kyra import Adc, AdcRange, DacRange

# ---- Figures ------------------------------------------------------------------

# (name, DAC range, ADC range, channel, volts)
LOOPBACK = [
    ("bipolar 10 V, +5 V", DacRange.bipolar_10v, AdcRange.bipolar_10v, 0, 5.0),
    ("bipolar 10 V, -7.5 V", DacRange.bipolar_10v, AdcRange.bipolar_10v, 1, -7.5),
    ("bipolar 10 V, 0 V", DacRange.bipolar_10v, AdcRange.bipolar_10v, 2, 0.0),
    ("bipolar 5 V on 5 V", DacRange.bipolar_5v, AdcRange.bipolar_5v, 3, 2.5),
    ("bipolar 5 V on 2.5 V", DacRange.bipolar_5v, AdcRange.bipolar_2v5, 5, -1.2),
    ("unipolar 10 V", DacRange.unipolar_10v, AdcRange.unipolar_10v, 7, 6.25),
]


def resolution(dac_range, adc_range):
    """One DAC step and one ADC step: what a loopback may be off by."""
    return kyra.span(dac_range).step + kyra.span(adc_range).step


@pytest.mark.parametrize("dac_range,adc_range,channel,volts",
                         [row[1:] for row in LOOPBACK], ids=[row[0] for row in LOOPBACK])
def test_loopback_on_both_adcs(board, dac_range, adc_range, channel, volts):
    board.dac_set_range(dac_range)
    board.dac_write(channel, volts)
    for adc in (Adc.adc1, Adc.adc2):
        got = board.adc_read(adc, channel, adc_range)
        assert got == pytest.approx(volts, abs=resolution(dac_range, adc_range)), adc


def test_block_is_a_numpy_array_of_the_loopback_voltage(board):
    board.dac_set_range(DacRange.bipolar_10v)
    board.dac_write(4, -3.3)
    block = board.adc_read_block(Adc.adc2, 4, AdcRange.bipolar_10v, 16, 2000.0)
    assert block.shape == (16,) and block.dtype.name == "float64"
    tol = resolution(DacRange.bipolar_10v, AdcRange.bipolar_10v)
    assert abs(block + 3.3).max() <= tol
    assert board.adc_read_block(Adc.adc2, 4, AdcRange.bipolar_10v, 0, 1.0).shape == (0,)


# (name, setup of the second open's range, what channel 0 then reads)
DAC_SETUP = [
    ("start-up puts every channel at the bottom", kyra.DacSetup.start_up, -10.0),
    ("ranges only keeps what was set", kyra.DacSetup.ranges_only, 5.0),
]


@pytest.mark.parametrize("setup,volts", [r[1:] for r in DAC_SETUP], ids=[r[0] for r in DAC_SETUP])
def test_dac_setup_of_a_later_open(rig, setup, volts):
    with kyra.Board(0) as first:
        first.dac_set_range(DacRange.bipolar_10v)
        first.dac_write(0, 5.0)
    with kyra.Board(0) as later:
        later.dac_set_range(DacRange.bipolar_10v, setup)
        assert later.dac_range == DacRange.bipolar_10v
        got = later.adc_read(Adc.adc1, 0, AdcRange.bipolar_10v)
        assert got == pytest.approx(volts, abs=resolution(DacRange.bipolar_10v, AdcRange.bipolar_10v))


def test_codes_and_conversions_agree(board):
    board.dac_set_range(DacRange.bipolar_10v)
    board.dac_write_code(6, kyra.dac_code(DacRange.bipolar_10v, 1.0))
    code = board.adc_read_code(Adc.adc1, 6, AdcRange.bipolar_10v)
    assert kyra.adc_volts(AdcRange.bipolar_10v, code) == pytest.approx(
        board.adc_read(Adc.adc1, 6, AdcRange.bipolar_10v), abs=kyra.span(AdcRange.bipolar_10v).step)
    twos = board.adc_read_code(Adc.adc1, 6, AdcRange.bipolar_10v, kyra.Coding.twos_complement)
    assert abs((twos ^ 0x1000) - code) <= 1


def test_identity(board):
    ident = board.identity
    assert ident.serial == 12345
    assert ident.adc_config == 0xFFFF and ident.dac_config == 0xFF
    assert ident.adc_fitted(Adc.adc2, 7) and ident.dac_fitted(0)
    assert "serial=12345" in repr(ident)


@pytest.mark.skipif(IN_PROCESS, reason="probe() looks for the node in the file system")
def test_probe(board):
    assert kyra.probe(0).state == kyra.SlotStatus.State.in_use
    assert kyra.probe(1).state == kyra.SlotStatus.State.no_board
    assert kyra.probe(1).state == kyra.SlotStatus.State.no_board


def test_digital_walk(board):
    assert board.line_kind(33) == kyra.LineKind.output
    assert board.line_kind(1) == kyra.LineKind.input
    outputs, inputs = board.output_map(), board.input_map()
    assert len(outputs) == 64 and outputs[32] and not outputs[0] and inputs[0]
    for k in (1, 16, 32):
        board.write_group((32 + k + 7) // 8, 0)
        board.write_line(32 + k, True)
        assert board.read_line(k)
        assert board.read_group((k + 15) // 16) == 1 << ((k - 1) % 16)
        board.write_line(32 + k, False)
        assert not board.read_line(k)
    board.write_group(5, 0b1010_0101)         # outputs 33-40
    assert board.read_group(1) & 0xFF == 0b1010_0101
    board.write_group(5, 0xFF, mask=0x0F)
    assert board.read_group(1) & 0xFF == 0b1010_1111


def test_timer_interrupts_counted(rig, board):
    board.enable_interrupts()
    assert board.interrupts_enabled and board.interrupt_source in ("read", "signal")
    assert board.start_timer(1000.0) == pytest.approx(1000.0)
    counted = rig.count_interrupts(board, 0.5)
    board.stop_timer()
    raised = board.timer_count()
    # Those raised between the window's end and the stop, and one on its way
    # at the stop, are counted too: the board's count covers them.
    counted += rig.count_interrupts(board, 0.01)
    # The board raised one every millisecond; a signal source merges
    # interrupts that come together (more of them on a loaded host, which
    # holds the emulated guest back), a lossless one counts each.
    assert 490 <= raised <= 560
    low = raised - 1 if board.interrupt_source == "read" else 0.75 * raised
    assert low <= counted <= raised
    assert rig.count_interrupts(board, 0.05) == 0, "the timer stopped"


@pytest.mark.skipif(IN_PROCESS, reason="the stack raises the signal in the calling thread")
def test_a_thread_started_earlier_does_not_end_the_process(rig):
    # A thread started before enable_interrupts() does not block SIGUSR1 and
    # may take the driver's signal; at its default action that would end
    # the process.
    script = """
import threading, time, kyra
stop = threading.Event()
threading.Thread(target=stop.wait).start()
with kyra.Board(0) as b:
    b.enable_interrupts()
    b.start_timer(1000.0)
    n = b.count_interrupts(0.3)
    b.stop_timer()
stop.set()
print(n)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert int(done.stdout) > 0


def test_wait_returns_the_count(rig, board):
    board.enable_interrupts()
    board.start_timer(2000.0, kyra.TimerMode.compare)
    rig.elapse(0.005)
    got = board.wait_interrupts(1.0, at_least=1)
    assert got >= 1
    board.stop_timer()
    board.disable_interrupts()
    assert not board.interrupts_enabled and board.interrupt_source == ""


@pytest.mark.parametrize("how", [kyra.Delivery.read, kyra.Delivery.signal, kyra.Delivery.best])
def test_interrupts_the_way_chosen_with_the_latest_time(rig, board, how):
    board.enable_interrupts_by(how)
    want = "signal" if how == kyra.Delivery.signal else "read"
    assert board.interrupt_source == want
    assert board.count_interrupts_with_time(0.0) == (0, 0.0)
    before = time.monotonic()
    board.start_timer(1000.0)
    rig.elapse(0.005)
    count, latest = board.wait_interrupts_with_time(1.0)
    board.stop_timer()
    assert count >= 1
    # On time.monotonic()'s clock: the driver's time of the latest (the
    # stack's own clock in process), or when the signal was taken.
    if not (IN_PROCESS and want == "read"):
        assert before <= latest <= time.monotonic()
    rig.elapse(0.005)
    later, kept = board.count_interrupts_with_time(0.0)
    assert kept >= latest


def test_dac_nearest_and_truncated_codes(board):
    assert kyra.dac_code(kyra.DacRange.bipolar_10v, -7.5) == 2047
    assert kyra.dac_code_nearest(kyra.DacRange.bipolar_10v, -7.5) == 2048
    board.dac_set_range(kyra.DacRange.bipolar_10v)
    board.dac_write_nearest(0, -7.5)
    assert board.adc_read(Adc.adc1, 0, AdcRange.bipolar_10v) == pytest.approx(-7.5, abs=0.0037)
    with pytest.raises(kyra.Error):
        board.dac_write_nearest(0, 10.5)


# (name, a call that would run for a minute)
LONG_CALLS = [
    ("wait", lambda b: b.wait_interrupts(60.0)),
    ("count", lambda b: b.count_interrupts(60.0)),
    ("block", lambda b: b.adc_read_block(Adc.adc1, 0, AdcRange.bipolar_10v, 600, 10.0)),
]


@pytest.mark.parametrize("call", [r[1] for r in LONG_CALLS], ids=[r[0] for r in LONG_CALLS])
def test_ctrl_c_ends_a_long_call(board, call):
    board.enable_interrupts()
    threading.Timer(0.2, _thread.interrupt_main).start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        call(board)
    assert time.monotonic() - start < 5
    board.count_interrupts(0.0)   # the board is still usable


def test_threads_share_a_board(board):
    board.dac_set_range(DacRange.bipolar_10v)
    board.dac_write(0, 1.0)
    board.dac_write(1, -1.0)
    tol = resolution(DacRange.bipolar_10v, AdcRange.bipolar_10v)
    bad = []

    def reader(channel, volts):
        for _ in range(50):
            v = board.adc_read(Adc.adc1, channel, AdcRange.bipolar_10v)
            if abs(v - volts) > tol:
                bad.append((channel, v))

    threads = [threading.Thread(target=reader, args=a) for a in ((0, 1.0), (1, -1.0))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


# ---- Errors -------------------------------------------------------------------

def expect_error(call, code, operation_word, timeout=False):
    with pytest.raises(kyra.Error) as info:
        call()
    e = info.value
    assert isinstance(e, OSError)
    assert e.errno == code, str(e)
    assert operation_word in e.operation, e.operation
    assert isinstance(e, TimeoutError) == timeout
    assert e.node in str(e) and e.operation in str(e)
    return e


def test_open_errors(rig):
    # (name, node, errno)
    rows = [
        ("no such node", "/dev/kyraPCI_missing", errno.ENOENT),
        ("no board behind the node", "/dev/kyraPCI_1", errno.ENODEV),
    ]
    for name, node, code in rows:
        e = expect_error(lambda: kyra.Board(node), code, "open")
        assert e.node == node, name
    with kyra.Board(0) as first:
        e = expect_error(lambda: kyra.Board(0), errno.EPERM, "open")
        assert e.node == first.node == "/dev/kyraPCI_0"


@pytest.mark.skipif(IN_PROCESS, reason="the node's permissions are the real kernel's")
def test_no_permission(rig):
    # The nodes are root's, mode 0660: the user kyra (1000) may not open them.
    script = "import kyra; print(kyra.probe(0).state.name)\ntry:\n    kyra.Board(0)\n" \
             "except kyra.Error as e:\n    print(e.errno, e.node, e.operation)"
    done = subprocess.run(["kyra_runas", "1000", "1000", sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["no_access", "%d /dev/kyraPCI_0 open" % errno.EACCES]


def test_closed_board(board):
    board.close()
    assert not board.is_open and board.fd == -1 and "closed" in repr(board)
    rows = [
        ("adc_read", lambda: board.adc_read(Adc.adc1, 0, AdcRange.bipolar_10v)),
        ("dac_set_range", lambda: board.dac_set_range(DacRange.bipolar_10v)),
        ("read_line", lambda: board.read_line(1)),
        ("start_timer", lambda: board.start_timer(100.0)),
        ("wait_interrupts", lambda: board.wait_interrupts(0.01)),
    ]
    for name, call in rows:
        e = expect_error(call, errno.EBADF, "")
        assert e.node == "/dev/kyraPCI_0", name
    board.close()   # a second close is no error


# (name, call on an open board, errno, word of the operation)
REFUSED = [
    ("DAC voltage outside the range",
     lambda b: (b.dac_set_range(DacRange.unipolar_10v), b.dac_write(0, -1.0)), errno.EDOM, "DAC"),
    ("DAC written before its range", lambda b: b.dac_write(0, 1.0), errno.EINVAL, "DAC"),
    ("DAC range read before one was set", lambda b: b.dac_range, errno.EINVAL, "DAC"),
    ("timer too slow", lambda b: b.start_timer(1.0), errno.EDOM, "timer"),
    ("wait without interrupts enabled", lambda b: b.wait_interrupts(0.01), errno.EINVAL, "interrupts"),
]


@pytest.mark.parametrize("call,code,word", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_calls(board, call, code, word):
    expect_error(lambda: call(board), code, word)


BAD_NUMBERS = [
    ("ADC channel 8", lambda b: b.adc_read(Adc.adc1, 8, AdcRange.bipolar_10v)),
    ("DAC channel 8", lambda b: (b.dac_set_range(DacRange.bipolar_10v), b.dac_write(8, 0.0))),
    ("line 0", lambda b: b.read_line(0)),
    ("line 65", lambda b: b.write_line(65, True)),
    ("output group 9", lambda b: b.write_group(9, 0)),
    ("input group 5", lambda b: b.read_group(5)),
    ("DAC code 16384", lambda b: (b.dac_set_range(DacRange.bipolar_10v), b.dac_write_code(0, 16384))),
]


@pytest.mark.parametrize("call", [r[1] for r in BAD_NUMBERS], ids=[r[0] for r in BAD_NUMBERS])
def test_numbers_out_of_range(board, call):
    with pytest.raises(kyra.Error) as info:
        call(board)
    assert info.value.errno in (errno.EINVAL, errno.EDOM, errno.ERANGE), str(info.value)


def test_conversion_errors_name_no_board():
    e = expect_error(lambda: kyra.dac_code(DacRange.bipolar_10v, 10.5), errno.EDOM, "DAC")
    assert e.node == ""
    expect_error(lambda: kyra.adc_volts(AdcRange.bipolar_10v, 8192), errno.EDOM, "ADC")


def test_interrupt_timeout(board):
    board.enable_interrupts()
    e = expect_error(lambda: board.wait_interrupts(0.05), errno.ETIMEDOUT, "interrupts", timeout=True)
    assert isinstance(e, kyra.TimeoutError)


def test_converter_busy_timeout(make_rig):
    make_rig(busy_reads=1 << 30)
    with kyra.Board(0) as b:
        b.busy_timeout = 0.05
        assert b.busy_timeout == pytest.approx(0.05)
        expect_error(lambda: b.adc_read(Adc.adc1, 0, AdcRange.bipolar_10v),
                     errno.ETIMEDOUT, "ADC", timeout=True)


def test_python_arguments(board):
    # (name, call, exception)
    rows = [
        ("negative timeout", lambda: board.wait_interrupts(-1.0), ValueError),
        ("NaN window", lambda: board.count_interrupts(float("nan")), ValueError),
        ("negative block", lambda: board.adc_read_block(Adc.adc1, 0, AdcRange.bipolar_10v, -1, 10.0),
         ValueError),
        ("zero rate", lambda: board.adc_read_block(Adc.adc1, 0, AdcRange.bipolar_10v, 1, 0.0),
         ValueError),
        ("range as an int", lambda: board.adc_read(Adc.adc1, 0, 0), TypeError),
        ("negative channel", lambda: board.adc_read(Adc.adc1, -1, AdcRange.bipolar_10v), TypeError),
    ]
    for name, call, exc in rows:
        with pytest.raises(exc):
            call()
