# SPDX-License-Identifier: GPL-2.0
"""The board behind the tests of the module kyra, in one of two places.

- In process (KYRA_PYTHON_STACK=1, as ctest runs them): the module kyra
  built over the in-process full stack (the driver's real image over the
  kernel stand-in, its ports answered by board/kyra_model.c), which the
  module kyra_stack starts and whose clock it moves.  PYTHONPATH holds both
  modules (<build>/python-stack).
- In a guest (the group python of the VM bench): the module kyra over the
  real driver and the virtual board (kyra_vboard.ko), loaded here with
  insmod and kyra-load.

Tests ask for the fixture `rig` (one default loopback board, loaded for the
test) or `make_rig` (a rig with board parameters of their own), and move the
board's time with rig.elapse(seconds) or count interrupts over a time with
rig.count_interrupts(board, seconds).
"""
import os
import subprocess
import sys
import time

import pytest

IN_PROCESS = os.environ.get("KYRA_PYTHON_STACK") == "1"

if IN_PROCESS:
    # The stand-in's symbols must be global: the driver image that the stack
    # loads, and the module kyra's routed open/ioctl/close, resolve to them.
    _flags = sys.getdlopenflags()
    sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
    import kyra_stack
    sys.setdlopenflags(_flags)

import kyra  # noqa: E402  (after the stack, which it needs)

MODULES = "/kyra/modules"


class StackRig:
    """Boards on the in-process full stack; time moves only when told."""

    in_process = True

    def __init__(self, boards=1, busy_reads=None):
        self.stack = kyra_stack.Stack(boards=boards, busy_reads=busy_reads)

    def elapse(self, seconds):
        self.stack.advance(seconds)

    def count_interrupts(self, board, seconds):
        """board.count_interrupts() over seconds of the stack's time."""
        total = 0
        for _ in range(round(seconds / 0.001)):
            self.stack.advance(0.001)
            total += board.count_interrupts(0.0)
        return total

    def finish(self):
        problems = self.stack.finish()
        assert problems == [], "the stand-in saw: " + "; ".join(problems)


class GuestRig:
    """Boards of kyra_vboard.ko in the guest, with the driver loaded."""

    in_process = False

    def __init__(self, boards=1, busy_reads=None):
        args = ["boards=%d" % boards]
        if busy_reads is not None:
            args.append("busy_reads=%d" % busy_reads)
        subprocess.run(["insmod", MODULES + "/kyra_vboard.ko"] + args, check=True)
        subprocess.run(["kyra-load", "-M", MODULES + "/kyra_PCI_LNX.ko"], check=True)

    def elapse(self, seconds):
        time.sleep(seconds)

    def count_interrupts(self, board, seconds):
        return board.count_interrupts(seconds)

    def finish(self):
        subprocess.run(["kyra-unload"], check=True)
        subprocess.run(["rmmod", "kyra_vboard"], check=True)


Rig = StackRig if IN_PROCESS else GuestRig


@pytest.fixture
def make_rig():
    rigs = []

    def make(**params):
        rigs.append(Rig(**params))
        return rigs[-1]

    yield make
    for r in reversed(rigs):
        r.finish()


@pytest.fixture
def rig(make_rig):
    return make_rig()


@pytest.fixture
def board(rig):
    with kyra.Board(0) as b:
        yield b
