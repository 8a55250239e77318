#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# kernel_choice_test.sh TOP: vm/kernel and driver/trees.mk against a made-up
# system root (KYRA_KERNEL_SYSTEM) holding Debian's kernels side by side:
# the default stays on 6.1's plain flavour whatever else is installed, every
# name form finds its kernel, a missing one is an error naming what is
# there, and only configured trees (never -common) are built against.
set -eu
top=$1
sys=$(mktemp -d)
trap 'rm -rf "$sys"' EXIT
export KYRA_KERNEL_SYSTEM=$sys KYRA_KERNEL_ROOT=
mkdir -p "$sys/boot" "$sys/usr/src"

# kernel RELEASE CONFIG: an image and a configured header tree.
kernel() {
	: >"$sys/boot/vmlinuz-$1"
	mkdir -p "$sys/usr/src/linux-headers-$1"
	printf '%s=y\nCONFIG_64BIT=y\n' "$2" >"$sys/usr/src/linux-headers-$1/.config"
}
for r in 6.1.0-58-amd64 6.1.0-59-amd64 6.1.0-59-rt-amd64 6.1.0-59-cloud-amd64 \
	6.12.95+deb12-amd64 6.12.95+deb12-rt-amd64; do
	kernel "$r" CONFIG_X86_64
done
for r in 6.1.0-59-686 6.1.0-59-686-pae 6.1.0-59-rt-686-pae; do
	kernel "$r" CONFIG_X86_32
done
# Shared trees without a .config, and an image without its headers.
mkdir -p "$sys/usr/src/linux-headers-6.1.0-59-common" \
	"$sys/usr/src/linux-headers-6.1.0-59-common-rt" "$sys/usr/src/linux-kbuild-6.1"
: >"$sys/boot/vmlinuz-6.13.0-1-amd64"

# The makes run here print only what the test reads, also as a recipe of a
# parent make: its MAKEFLAGS may name a jobserver whose descriptors are
# closed here (ctest, a recipe without '+'), and then GNU make 4.3 prints
# "Entering directory" lines on stdout whatever -s and --no-print-directory
# say.  They run as a make of their own.
submake() {
	env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES -u GNUMAKEFLAGS make "$@"
}

failed=0
bad() {
	echo "FAIL $1: $2"
	failed=1
}

# name | arch | KYRA_KERNEL | the release chosen, or "error: <text in the message>"
while IFS='|' read -r name arch want expect; do
	[ -n "$name" ] || continue
	name=$(echo $name) arch=$(echo $arch) want=$(echo $want)
	set +e
	out=$(KYRA_KERNEL=$want "$top/vm/kernel" "$arch" 2>&1)
	rc=$?
	set -e
	case $expect in
	error:*)
		text=${expect#error:}
		[ $rc -ne 0 ] || bad "$name" "chose '$out' instead of failing"
		case $out in *"$text"*) ;; *) bad "$name" "message '$out' lacks '$text'" ;; esac
		;;
	*)
		[ "$out" = "$expect $sys/boot/vmlinuz-$expect $sys/usr/src/linux-headers-$expect" ] ||
			bad "$name" "got '$out', want $expect"
		;;
	esac
done <<'ROWS'
default-x86_64-stays-6.1-plain   |x86_64|                      |6.1.0-59-amd64
default-i686-stays-686           |i686  |                      |6.1.0-59-686
series-6.1-newest-abi            |x86_64|6.1                   |6.1.0-59-amd64
series-6.12                      |x86_64|6.12                  |6.12.95+deb12-amd64
series-rt-x86_64                 |x86_64|6.1-rt                |6.1.0-59-rt-amd64
series-6.12-rt                   |x86_64|6.12-rt               |6.12.95+deb12-rt-amd64
flavour-rt-i686-is-rt-686-pae    |i686  |rt                    |6.1.0-59-rt-686-pae
series-rt-i686                   |i686  |6.1-rt                |6.1.0-59-rt-686-pae
flavour-686-pae                  |i686  |686-pae               |6.1.0-59-686-pae
series-and-flavour-686-pae       |i686  |6.1-686-pae           |6.1.0-59-686-pae
flavour-cloud                    |x86_64|cloud-amd64           |6.1.0-59-cloud-amd64
release-older-abi                |x86_64|6.1.0-58-amd64        |6.1.0-58-amd64
missing-series-names-installed   |i686  |6.12                  |error:installed for i686: 6.1.0-59-686 6.1.0-59-686-pae 6.1.0-59-rt-686-pae
image-without-tree-not-taken     |x86_64|6.13                  |error:no x86_64 kernel series 6.13
other-arch-flavour               |x86_64|686-pae               |error:no x86_64 kernel
other-arch-release               |i686  |6.1.0-59-amd64        |error:no i686 kernel
common-tree-is-no-kernel         |x86_64|6.1.0-59-common       |error:no x86_64 kernel
malformed-name                   |x86_64|6.1;rm                |error:is not a series, flavour or release
ROWS

# The module builds take the configured trees only.
trees=$(submake -s --no-print-directory -C "$top/driver" list-trees | sed "s|^$sys/usr/src/linux-headers-||" | sort | paste -sd' ')
want="6.1.0-58-amd64 6.1.0-59-686 6.1.0-59-686-pae 6.1.0-59-amd64 6.1.0-59-cloud-amd64 6.1.0-59-rt-686-pae 6.1.0-59-rt-amd64 6.12.95+deb12-amd64 6.12.95+deb12-rt-amd64"
[ "$trees" = "$want" ] || bad trees-with-config-only "got '$trees'"
board=$(submake -s --no-print-directory -C "$top/board" list-trees | wc -l)
[ "$board" -eq 9 ] || bad board-same-trees "$board trees"

# Every 32-bit tree is built with the i686 cross compiler on a 64-bit host,
# whatever its flavour; a 64-bit one is not.
if [ "$(uname -m)" = x86_64 ]; then
	for r in 6.1.0-59-686 6.1.0-59-686-pae 6.1.0-59-rt-686-pae 6.1.0-59-amd64; do
		cmd=$(submake -n --no-print-directory -C "$top/driver" module OUTDIR="$sys/out" \
			KDIR="$sys/usr/src/linux-headers-$r" 2>/dev/null | grep -- ' M=' || :)
		case $r-$cmd in
		*686*-*CROSS_COMPILE=i686-linux-gnu-*) ;;
		*686*) bad "cross-$r" "built without the cross compiler: $cmd" ;;
		*-*CROSS_COMPILE*) bad "native-$r" "built with a cross compiler: $cmd" ;;
		esac
	done
fi
# The module builds hand a parallel make's jobserver on to kbuild (whose
# make would otherwise warn "jobserver unavailable", which check-trees
# takes for a compiler warning), and check-trees counts the compilers'
# warnings only.  A stand-in kbuild tree: its make reports what it got.
kb=$sys/usr/src/linux-headers-9.9-kbuild
mkdir -p "$kb"
cat >"$kb/Makefile" <<'MK'
modules:
	@echo "kbuild $(M)"
	@case "$(W)" in 1) echo "make[3]: warning: jobserver unavailable: using -j1.  Add '+' to parent make rule." >&2 ;; esac
MK
for dir in driver board; do
	out=$(submake -j2 -C "$top/$dir" module KDIR="$kb" OUTDIR="$sys/out-$dir" 2>&1)
	case $out in
	*jobserver*) bad "$dir-module-jobserver" "kbuild ran without the jobserver: $out" ;;
	*"kbuild $sys/out-$dir"*) ;;
	*) bad "$dir-module-kbuild" "kbuild not run: $out" ;;
	esac
done
# (TOP: its logs go under $sys/build/.)
out=$(submake -s -C "$top/driver" check-trees TREES="$kb" TOP="$sys" 2>&1) ||
	bad check-trees-make-warning "a make warning failed it: $out"
exit $failed
