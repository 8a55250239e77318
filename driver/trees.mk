# SPDX-License-Identifier: GPL-2.0
#
# The installed kernel trees and the loops over them, shared by
# driver/Makefile and board/Makefile (it lives here so that driver/ still
# builds on its own).  The including Makefile sets TREES_NAME (the build/
# folder), TOP, and a `module` target taking KDIR, OUTDIR and KFLAGS.
#
# A kernel tree is a header tree with a .config: each flavour's
# /usr/src/linux-headers-<release>.  The -common trees they share have
# none and are never taken.  KYRA_KERNEL_ROOT="DIR ..." adds the trees
# under DIR/usr/src (packages unpacked with dpkg-deb -x); KYRA_KERNEL_SYSTEM
# (default /) is the system root.
#
# A 32-bit x86 tree (CONFIG_X86_32 in its .config: 686, 686-pae,
# rt-686-pae) is built with the cross compiler on a 64-bit host.

KYRA_KERNEL_SYSTEM ?= /
TREES := $(sort $(patsubst %/.config,%,$(foreach r,$(KYRA_KERNEL_SYSTEM) $(KYRA_KERNEL_ROOT),\
	$(wildcard $(patsubst %/,%,$(r))/usr/src/linux-headers-*/.config))))

HOST_IS_I686 := $(filter i%86,$(shell uname -m))
tree_is_i686 = $(shell grep -qx CONFIG_X86_32=y $(1)/.config 2>/dev/null && echo y)
cross = $(if $(HOST_IS_I686),,$(if $(call tree_is_i686,$(1)),ARCH=x86 CROSS_COMPILE=i686-linux-gnu-))

.PHONY: trees check-trees list-trees

list-trees:
	@for t in $(TREES); do echo $$t; done

trees:
	@test -n "$(TREES)" || { echo "no kernel header trees in /usr/src" >&2; exit 1; }
	@for t in $(TREES); do \
		$(MAKE) --no-print-directory module KDIR=$$t \
			OUTDIR=$(TOP)/build/$(TREES_NAME)/$${t##*/linux-headers-} || exit 1; \
	done

# W=1 and sparse (C=2 checks every file, also when up to date); any
# warning fails the build.  make's own notes on the jobserver (from a parent
# make that keeps it from its recipe) are no compiler's.
MAKE_NOTE := ^make(\[[0-9]+\])?: warning: (jobserver unavailable|-j[0-9]* forced in submake)
check-trees:
	@test -n "$(TREES)" || { echo "no kernel header trees in /usr/src" >&2; exit 1; }
	@for t in $(TREES); do \
		out=$(TOP)/build/$(TREES_NAME)-check/$${t##*/linux-headers-}; \
		log=$$out.log; mkdir -p $$out; \
		$(MAKE) --no-print-directory module KDIR=$$t OUTDIR=$$out \
			KFLAGS="W=1 C=2" >$$log 2>&1 || { cat $$log; exit 1; }; \
		if grep -E 'warning:|error:' $$log | grep -Ev "$(MAKE_NOTE)"; then \
			echo "$(TREES_NAME): warnings with $$t (see $$log)" >&2; exit 1; fi; \
		echo "$(TREES_NAME): $${t##*/linux-headers-}: W=1 and sparse clean"; \
	done
