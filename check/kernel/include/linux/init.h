/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: section markers are plain code here; the image is a shared object. */
#ifndef _KSTUB_LINUX_INIT_H
#define _KSTUB_LINUX_INIT_H

#define __init
#define __exit

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#endif
