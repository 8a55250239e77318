# The module kyra against the real driver and the virtual board: the
# pytest suite of check/python (each test loads the board and the driver
# it needs) and the timer example.
. /kyra/suites/lib.sh

export PYTHONPATH=/kyra/python
cd /tmp || fail "no /tmp"
python3 -m pytest -q -p no:cacheprovider --color=no /kyra/python/check || fail "pytest: status $?"

load_board
load_driver
out=$(python3 /kyra/python/examples/irq_rate.py --seconds 2) || fail "irq_rate.py: status $?"
echo "$out"
rate=$(echo "$out" | sed -n 's/^rate \([0-9]*\)\..*/\1/p')
expect_range "irq_rate.py rate" "${rate:-0}" 900 1010
