/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: the compat entry's address conversion, which drivers call
 * themselves before 5.5.  A 32-bit caller's address arrives zero-extended;
 * the stand-in's callers pass host addresses, so nothing is cut off.
 */
#ifndef _KSTUB_LINUX_COMPAT_H
#define _KSTUB_LINUX_COMPAT_H

#include "compiler.h"

#define compat_ptr(uptr)	((void __user *)(unsigned long)(uptr))

#endif
