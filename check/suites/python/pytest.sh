# SPDX-License-Identifier: GPL-2.0-only
# The module kyra against the real driver and the virtual board: the
# pytest suite of check/python (each test loads the board and the driver it
# needs), the examples among them.  KYRA_PYTEST_K (through KYRA_ENV) runs
# only the tests that pytest's -k expression selects.
. /kyra/suites/lib.sh

export PYTHONPATH=/kyra/python
cd /tmp || fail "no /tmp"
python3 -m pytest -q -p no:cacheprovider --color=no ${KYRA_PYTEST_K:+-k "$KYRA_PYTEST_K"} /kyra/python/check || fail "pytest: status $?"
