# SPDX-License-Identifier: GPL-2.0-only
# The long fuzzer run (make fuzz): SEED, CALLS and PROCS from KYRA_ENV,
# default 10 million calls from four processes with a seed of the day.
# The post-run checks are those of the bounded run in `make check`.
FUZZ_SEED=${SEED:-$(date +%Y%m%d)}
FUZZ_CALLS=${CALLS:-10000000}
FUZZ_PROCS=${PROCS:-4}
export FUZZ_SEED FUZZ_CALLS FUZZ_PROCS
echo "FIGURES fuzz seed=$FUZZ_SEED calls=$FUZZ_CALLS procs=$FUZZ_PROCS arch=$(uname -m)"
. /kyra/suites/check/50-fuzz.sh
