#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# vm/README.md against the bench it describes: every suite of the check
# group has its row, and every setting vm/run and vm/init read from the
# environment is named (not those vm/run itself passes to the guest).
# Run from the top of the tree.
set -u
status=0
for f in check/suites/check/*.sh; do
	name=${f##*/}
	name=${name%.sh}
	grep -q "^| \`$name\` |" vm/README.md || {
		echo "vm/README.md: no row for the suite $name"
		status=1
	}
done
passed=$(grep -oE 'KYRA_[A-Z_]+=\$' vm/run | sed 's/=\$$//' | sort -u)
for v in $(grep -ohE '\$\{KYRA_[A-Z_]+' vm/run vm/init | sed 's/^\${//' | sort -u); do
	echo "$passed" | grep -qx "$v" && continue
	grep -q "\`$v" vm/README.md || {
		echo "vm/README.md: the setting $v is not named"
		status=1
	}
done
exit $status
