# SPDX-License-Identifier: GPL-2.0-only
# kernel_choice_test.sh as a recipe of a parallel make that prints its
# directories, without '+' (as ctest under dh's make -jN runs it): the
# makes the test runs inherit MAKEFLAGS naming a jobserver whose
# descriptors are closed.  make -w -j2 -f in_parent_make.mk TOP=<tree>
choice:
	sh $(TOP)/check/unit/kernels/kernel_choice_test.sh $(TOP)
