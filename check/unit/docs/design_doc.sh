#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# doc/DESIGN.md and README.md's Layout table against the tree: every file
# or folder the design page names in backticks exists (a * matches as in
# the shell), every function it names as `name()` is defined or declared
# in the sources, and the Layout table has one row per top-level folder
# and none for a folder that is not there.  Run from the top of the tree.
set -u
status=0
doc=doc/DESIGN.md
say() {
	echo "$*"
	status=1
}

# Backticked words that look like paths: a slash or a source suffix.
for p in $(grep -oE '`[^` ]+`' "$doc" | tr -d '`' | sort -u |
	grep -E '/|\.(c|h|cpp|hpp|sh|md|mk|py|pyi|ere)$' | grep -v '^/'); do
	# shellcheck disable=SC2086
	set -- $p
	[ -e "$1" ] || say "$doc: no file $p"
done

sources=$(find driver lib board python tools tests check -type f \( -name '*.[ch]' -o -name '*.[ch]pp' \))
for f in $(grep -oE '`[A-Za-z_:][A-Za-z0-9_:]*\(\)`' "$doc" | tr -d '`()' | sort -u); do
	name=${f##*::}
	# shellcheck disable=SC2086
	grep -qE "(^|[^A-Za-z0-9_])$name[[:space:]]*\(" $sources ||
		say "$doc: no function $f in the sources"
done

# The tree's folders as git knows them; a copy without git (the package
# build's) has build folders of its own, so the table is not checked there.
git rev-parse --git-dir >/dev/null 2>&1 || exit $status
rows=$(awk '/^## Layout/ { on = 1; next } /^## / { on = 0 } on' README.md |
	sed -n 's/^| `\([^`]*\)\/` |.*/\1/p' | sort)
dirs=$(git ls-files | sed -n 's#^\([^./][^/]*\)/.*#\1#p' | sort -u)
for d in $dirs; do
	echo "$rows" | grep -qx "$d" || say "README.md: the Layout table has no row for $d/"
done
for r in $rows; do
	[ -d "$r" ] || say "README.md: the Layout table names $r/, which is not in the tree"
done
exit $status
