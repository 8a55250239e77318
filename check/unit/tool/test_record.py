# SPDX-License-Identifier: GPL-2.0-only
"""kyra record read back with h5py and pandas, over the in-process stack.

stack_kyra (KYRA_STACK_TOOL) is the kyra tool built over the driver's real
image and the board model, its clock virtual (every time read moves it on
by 10 us), so a recording of many virtual seconds takes a fraction of one.
The model's ADC1 input n is at 1.25 n V (stack_process.cpp); ADC2's at
-1.25 n V.
"""
import os
import signal
import subprocess
import time

import h5py
import numpy as np
import pandas as pd
import pytest

TOOL = os.environ["KYRA_STACK_TOOL"]
PLOT = os.environ.get("KYRA_PLOT_EXAMPLE")
STEP = 20 / 8192


def record(tmp_path, *args, name="r.h5", env=None):
    out = tmp_path / name
    p = subprocess.run([TOOL, "record", "-o", str(out), *args], capture_output=True, text=True,
                       env=dict(os.environ, **(env or {})), timeout=120)
    return p, out


def source(channels):
    """What the model's inputs hold, channel by channel."""
    return np.array([(1.25 if adc == 1 else -1.25) * ch for adc, ch in channels])


def test_hdf5_layout_values_and_metadata(tmp_path):
    p, out = record(tmp_path, "-c", "1.0-7", "-f", "1000", "-t", "3")
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""  # no progress line off a terminal
    with h5py.File(out, "r") as f:
        s = f["samples"]
        assert s.shape == (3000, 8) and s.dtype == np.float64
        assert s.chunks is not None and s.maxshape == (None, 8)
        np.testing.assert_allclose(s[:], np.tile(source([(1, c) for c in range(8)]), (3000, 1)), atol=STEP)
        seq, t = f["seq"][:], f["time_ns"][:]
        assert (seq == np.arange(3000)).all()
        assert (np.diff(t) == 1_000_000).all()
        assert f["flags"].shape == (3000,) and f["gaps"].shape == (0, 3)
        a = f.attrs
        assert a["format"] == "kyra record 1"
        assert a["board_serial"] == 12345 and a["board_id_word"] > 0
        assert a["package_version"] and a["driver_version"]
        assert a["rate_asked_hz"] == 1000 and a["rate_set_hz"] == 1000 and a["period_ns"] == 1_000_000
        assert a["start_realtime_ns"] > 0 and a["start_monotonic_ns"] > 0 and a["start_utc"].endswith(b"Z")
        assert (a["scans"], a["dropped"], a["missed"], a["lost"], a["complete"]) == (3000, 0, 0, 0, 1)
        assert a["end_state"] == b"done"
        assert list(s.attrs["channels"]) == [f"ADC1.{c}" for c in range(8)]
        assert list(s.attrs["range"]) == ["pm10"] * 8
        assert list(s.attrs["coding"]) == ["offset_binary"] * 8
        np.testing.assert_allclose(s.attrs["volts_per_step"], STEP)
        assert s.attrs["unit"] == "V"


@pytest.mark.parametrize("args,dtype,unit,want", [
    (["-c", "2.0-3", "--codes"], np.uint16, "code", lambda v: np.round(v / STEP + 4096)),
    (["-c", "1.2:pm5,2.1:pm5"], np.float64, "V", lambda v: v),
])
def test_codes_and_ranges(tmp_path, args, dtype, unit, want):
    p, out = record(tmp_path, *args, "-n", "50")
    assert p.returncode == 0, p.stderr
    with h5py.File(out, "r") as f:
        s = f["samples"]
        assert s.dtype == dtype and f.attrs["samples_unit"] == unit
        names = [n for n in s.attrs["channels"]]
        chans = [(int(n[3]), int(n[5])) for n in names]
        np.testing.assert_allclose(s[:], np.tile(want(source(chans)), (50, 1)), atol=1 if unit == "code" else STEP)


def test_csv_reads_with_pandas(tmp_path):
    p, out = record(tmp_path, "-c", "1.1,2.2", "-n", "200", name="r.csv")
    assert p.returncode == 0, p.stderr
    text = out.read_text()
    assert "# rate_set_hz: 1000" in text and "# channel: ADC1.1 range=pm10" in text
    assert text.rstrip().endswith("# end_state: done")
    df = pd.read_csv(out, comment="#")
    assert list(df.columns) == ["seq", "time_ns", "time_s", "ADC1.1", "ADC2.2"]
    assert len(df) == 200 and (df["seq"].diff().dropna() == 1).all()
    np.testing.assert_allclose(df[["ADC1.1", "ADC2.2"]].to_numpy(), np.tile([1.25, -2.5], (200, 1)), atol=STEP)


def wait_rows(path, rows, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with h5py.File(path, "r", swmr=True) as f:
                if f["samples"].shape[0] >= rows:
                    return
        except (OSError, KeyError):
            pass
        time.sleep(0.05)
    raise AssertionError(f"{path}: fewer than {rows} scans within {limit} s")


def test_swmr_while_written_and_after_kill(tmp_path):
    """h5py opens the file while kyra record writes it, sees it grow; after
    SIGKILL everything up to the last flush reads back."""
    out = tmp_path / "long.h5"
    w = subprocess.Popen([TOOL, "record", "-o", str(out), "-c", "1.0-7", "-f", "1000", "-t", "500"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_rows(out, 2000)
        with h5py.File(out, "r", swmr=True) as f:
            s = f["samples"]
            n0 = s.shape[0]
            grown = False
            for _ in range(200):
                time.sleep(0.05)
                s.refresh()
                if s.shape[0] > n0:
                    grown = True
                    break
            assert grown, "the samples did not grow while open"
            for d in ("seq", "time_ns"):
                f[d].refresh()
            n = min(s.shape[0], f["seq"].shape[0])
            assert (f["seq"][:n] == np.arange(n)).all()
            np.testing.assert_allclose(s[:n], np.tile(source([(1, c) for c in range(8)]), (n, 1)), atol=STEP)
            assert f.attrs["complete"] == 0
    finally:
        w.send_signal(signal.SIGKILL)
        w.wait()
    with h5py.File(out, "r", swmr=True) as f:
        s, seq = f["samples"], f["seq"]
        n = s.shape[0]
        assert n >= 2000 and seq.shape[0] >= n
        assert (seq[:n] == np.arange(n)).all()
        np.testing.assert_allclose(s[:], np.tile(source([(1, c) for c in range(8)]), (n, 1)), atol=STEP)
        # The totals of the last flush, which flushed those scans too.
        assert f.attrs["complete"] == 0 and 1000 <= f.attrs["scans"] <= n


def test_sigint_ends_with_a_complete_file(tmp_path):
    out = tmp_path / "int.h5"
    w = subprocess.Popen([TOOL, "record", "-o", str(out), "-c", "1.0", "-f", "1000", "-t", "500"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wait_rows(out, 500)
    w.send_signal(signal.SIGINT)
    _, err = w.communicate(timeout=60)
    assert w.returncode == 0, err
    with h5py.File(out, "r") as f:  # closed cleanly: no SWMR flag needed
        assert f.attrs["complete"] == 1 and f.attrs["end_state"] == b"interrupted"
        assert f.attrs["scans"] == f["samples"].shape[0] == f["seq"].shape[0]


@pytest.mark.parametrize("args,status,message", [
    (["--format", "xml"], 2, "--format is hdf5 or csv"),
    (["-c", "3.0"], 2, "want ADC.CHANNEL"),
    (["-r", "pm7"], 2, "no ADC range"),
    (["--flush", "2"], 2, "--flush"),
])
def test_usage_errors(tmp_path, args, status, message):
    p, out = record(tmp_path, *args, "-n", "5")
    assert p.returncode == status and message in p.stderr
    assert not out.exists()


def test_unwritable_file_names_it(tmp_path):
    p = subprocess.run([TOOL, "record", "-o", str(tmp_path / "no" / "r.h5"), "-n", "5"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 1 and "no/r.h5: record: creating the file" in p.stderr


@pytest.mark.skipif(not PLOT, reason="KYRA_PLOT_EXAMPLE not set")
def test_plot_example(tmp_path):
    p, out = record(tmp_path, "-c", "1.0-3", "-n", "300")
    png = tmp_path / "r.png"
    q = subprocess.run(["/usr/bin/python3", PLOT, str(out), "-o", str(png)], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, MPLBACKEND="Agg"))
    assert q.returncode == 0, q.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
