# SPDX-License-Identifier: GPL-2.0
"""The Python examples on the loopback board.

The DAC sweep's PNG is checked from the file: the figures it carries lie on
the line set = measured within the converters' resolution, and the markers
drawn for each ADC lie on one straight line in the picture, one per point.
"""
import importlib.util
import os

import numpy
import pytest

import kyra

HERE = os.path.dirname(os.path.abspath(__file__))
# The source tree (check/python, examples/) or the guest (/kyra/python/check, examples/).
EXAMPLES = next(d for d in (os.path.join(HERE, "..", "..", "examples"), os.path.join(HERE, "..", "examples"))
                if os.path.exists(os.path.join(d, "dac_sweep.py")))


def example(name):
    spec = importlib.util.spec_from_file_location(name, os.path.join(EXAMPLES, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def tolerance():
    sweep = example("dac_sweep")
    return kyra.span(sweep.DAC_RANGE).step + kyra.span(sweep.ADC_RANGE).step


def test_sweep_measures_the_line(board):
    setpoints, adc1, adc2 = example("dac_sweep").sweep(board, 3, 11)
    assert setpoints[0] == -10.0 and setpoints[-1] == 10.0 and len(setpoints) == 11
    assert abs(adc1 - setpoints).max() <= tolerance()
    assert abs(adc2 - setpoints).max() <= tolerance()


def blobs(image, rgb, near=60):
    """Centroids of the connected groups of pixels within near of colour rgb."""
    width, height = image.size
    px = image.load()
    hit = {(x, y) for y in range(height) for x in range(width)
           if sum(abs(a - b) for a, b in zip(px[x, y][:3], rgb)) < near}
    centres = []
    while hit:
        todo, group = [hit.pop()], []
        while todo:
            x, y = todo.pop()
            group.append((x, y))
            for q in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if q in hit:
                    hit.remove(q)
                    todo.append(q)
        if len(group) >= 4:   # an antialiased speck is no marker
            centres.append((sum(p[0] for p in group) / len(group), sum(p[1] for p in group) / len(group)))
    return centres


def off_line(points):
    """Each point's distance in pixels from the least-squares line through them."""
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    slope = sxy / sxx
    return [abs((p[1] - my) - slope * (p[0] - mx)) / (1 + slope * slope) ** 0.5 for p in points]


def test_sweep_png_points_lie_on_the_line(rig, tmp_path):
    pytest.importorskip("matplotlib")
    image_module = pytest.importorskip("PIL.Image")
    png = tmp_path / "sweep.png"
    points = 21
    assert example("dac_sweep").main(["--channel", "2", "--points", str(points), "--out", str(png)]) == 0

    image = image_module.open(png)
    assert image.format == "PNG" and image.size == (600, 600)
    rows = [[float(v) for v in line.split()] for line in image.text["kyra-sweep"].splitlines()]
    assert len(rows) == points
    assert rows[0][0] == -10.0 and rows[-1][0] == 10.0
    for s, a1, a2 in rows:
        assert abs(a1 - s) <= tolerance() and abs(a2 - s) <= tolerance(), (s, a1, a2)

    rgb = image.convert("RGB")
    # (marker, colour of tab:blue and tab:red): one marker per point and one
    # in the legend, which is the one off the line.
    for name, colour in (("ADC1", (0x1F, 0x77, 0xB4)), ("ADC2", (0xD6, 0x27, 0x28))):
        centres = blobs(rgb, colour)
        assert len(centres) == points + 1, name
        distance = off_line(centres)
        legend = distance.index(max(distance))
        on_line = centres[:legend] + centres[legend + 1:]
        assert max(off_line(on_line)) <= 1.5, name
        xs = sorted(c[0] for c in on_line)
        steps = [b - a for a, b in zip(xs, xs[1:])]
        assert max(steps) - min(steps) <= 2, name + ": markers evenly spaced"


def test_irq_rate_prints_the_rate(rig, capsys):
    if rig.in_process:
        pytest.skip("counts for seconds of real time: the group python runs it in the guest")
    assert example("irq_rate").main(["--seconds", "2"]) == 0
    out = capsys.readouterr().out
    print(out)
    assert "second 2: " in out and "timer at 1000.0 Hz" in out
    rate = float(out.split("rate ")[1].split()[0])
    assert 750 <= rate <= 1010, "signals merge (more on a loaded host), never more than raised"


def test_sampling_while_counting(rig, capsys):
    if rig.in_process:
        pytest.skip("counts for a second of real time: the group python runs it in the guest")
    assert example("sample_while_counting").main(["--seconds", "1"]) == 0
    out = capsys.readouterr().out
    print(out)
    words = out.split()
    samples, counted = int(words[0]), int(words[-4])
    assert 20 <= samples <= 101, "a sample every 10 ms or so"
    assert 500 <= counted <= 1500, "the timer at 1 kHz for a little over a second"


def readme_session():
    """The lines of the README's Python session, or None where there is no README (the guest)."""
    path = os.path.join(HERE, "..", "..", "README.md")
    if not os.path.exists(path):
        return None
    text = open(path).read()
    block = text.split("```python\n", 1)[1].split("```", 1)[0]
    return [line[4:] for line in block.splitlines() if line.startswith(">>> ")]


def test_readme_session_runs(rig):
    lines = readme_session()
    if lines is None:
        pytest.skip("no README here")
    assert len(lines) == 5
    scope = {}
    for line in lines:
        exec(compile(line, "README.md", "single"), scope)
    scope["board"].close()


def test_examples_name_a_missing_board(capsys):
    assert example("dac_sweep").main(["--board", "7", "--out", os.devnull]) == 1
    assert "/dev/kyraPCI_7" in capsys.readouterr().err


SIGNALS = "/sys/kernel/debug/kyra_vboard/0/signals"


def test_scan_sine_scans_ten_seconds(rig, board, tmp_path):
    """Eight 5 Hz sines 45 degrees apart (the virtual board's sources): each
    channel's samples of the 10000 ticks are one sine at the tick times
    within one ADC step, so a lost, doubled or reordered sample would show.
    A scan flagged late ran past its period: its samples are of its tick or
    of a later one up to the next scan's (the ticks between were missed)."""
    if rig.in_process:
        pytest.skip("scans for seconds of real time: the group python runs it in the guest")
    with open(SIGNALS, "w") as f:
        f.write(";".join("adc1.%d=sine:freq=5,amp=5,phase=%d" % (c, 45 * c) for c in range(8)))
    try:
        flags = []
        times, volts, seq, loss = example("scan_sine").acquire(board, 1000.0, 10.0,
                                                               lambda block: flags.append(block.flags.copy()))
    finally:
        with open(SIGNALS, "w") as f:
            f.write("adc1.*=wired")
    # A guest that falls behind (TCG on a loaded host) misses ticks: each
    # shows as a gap in the sequence numbers (or comes after the last
    # scan), nothing is dropped, and the scan still ends at its 10000th tick.
    lost, dropped, missed = loss
    late = (numpy.concatenate(flags) & kyra.Scan.FLAG_LATE) != 0
    print("scan_sine: %d ticks missed, %d scans late" % (missed, late.sum()))
    assert volts.shape == (10000 - missed, 8) and dropped == 0 and lost == missed
    gaps = int((numpy.diff(seq) - 1).sum()) + int(seq[0]) + 9999 - int(seq[-1])
    assert (numpy.diff(seq) >= 1).all() and int(seq[-1]) <= 9999 and gaps == missed
    step = kyra.span(kyra.AdcRange.bipolar_10v).step
    t = seq * 1e-3
    basis = numpy.column_stack([numpy.sin(2 * numpy.pi * 5 * t), numpy.cos(2 * numpy.pi * 5 * t), numpy.ones_like(t)])
    # A late scan's candidate ticks: its own up to the next scan's.
    upto = numpy.append(seq[1:], max(9999, int(seq[-1]) + 64)).astype(numpy.int64) - seq.astype(numpy.int64)
    phases = []
    for c in range(8):
        fit, *_ = numpy.linalg.lstsq(basis[~late], volts[~late, c], rcond=None)
        assert abs(numpy.hypot(fit[0], fit[1]) - 5.0) <= step, c
        off = abs(volts[:, c] - basis @ fit)
        for i in numpy.flatnonzero(late & (off > 1.5 * step)):
            tk = (int(seq[i]) + numpy.arange(int(upto[i]) + 1)) * 1e-3
            sine = fit[0] * numpy.sin(2 * numpy.pi * 5 * tk) + fit[1] * numpy.cos(2 * numpy.pi * 5 * tk) + fit[2]
            off[i] = abs(volts[i, c] - sine).min()
        worst = int(off.argmax())
        assert off.max() <= 1.5 * step, "channel %d: scan %d (seq %d, after a gap: %s) off by %.4f V" % (
            c, worst, seq[worst], worst > 0 and seq[worst] - seq[worst - 1] > 1, off.max())
        phases.append(numpy.degrees(numpy.arctan2(fit[1], fit[0])))
    assert numpy.allclose(numpy.diff(numpy.unwrap(numpy.radians(phases))) * 180 / numpy.pi, 45, atol=0.1)
    # The records' times: the interrupts', late by the guest's latency (the
    # bench measures it); the last one a whole number of periods on.
    assert abs(times[-1] - (int(seq[-1]) - int(seq[0])) * 1e-3) <= 0.05
    board.close()
    png = tmp_path / "scan.png"
    assert example("scan_sine").main(["--seconds", "1", "--out", str(png)]) == 0
    assert png.stat().st_size > 1000


def test_scan_sine_plots_a_csv(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    image_module = pytest.importorskip("PIL.Image")
    csv = tmp_path / "scan.csv"
    t = numpy.arange(1000) / 1000.0
    with open(csv, "w") as f:
        f.write("seq,time_s," + ",".join("ADC1.%d" % c for c in range(8)) + "\n")
        for i, ti in enumerate(t):
            f.write("%d,%.6f,%s\n" % (i, ti, ",".join("%.5f" % (5 * numpy.sin(2 * numpy.pi * 5 * ti + c))
                                                     for c in range(8))))
    png = tmp_path / "scan.png"
    assert example("scan_sine").main(["--from-csv", str(csv), "--out", str(png)]) == 0
    assert "1000 scans of 8 channels" in capsys.readouterr().out
    image = image_module.open(png)
    assert image.format == "PNG" and image.size == (1000, 500)
