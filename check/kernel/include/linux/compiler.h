/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: annotations the driver uses; they mean nothing in user space. */
#ifndef _KSTUB_LINUX_COMPILER_H
#define _KSTUB_LINUX_COMPILER_H

#ifdef __CHECKER__
#define __user		__attribute__((noderef, address_space(__user)))
#else
#define __user
#endif
#define __must_check	__attribute__((__warn_unused_result__))
#undef __always_inline	/* the C library's, where a test includes both */
#define __always_inline	inline __attribute__((__always_inline__))
#define __maybe_unused	__attribute__((__unused__))

#endif
