# SPDX-License-Identifier: GPL-2.0-only
# make checkpatch: the kernel's checkpatch.pl --strict on the driver and the
# virtual board (scripts/checkpatch says what it allows); part of make check.

CHECK_EXTRA += checkpatch

.PHONY: checkpatch

checkpatch: deps-lint
	@scripts/checkpatch
