/* SPDX-License-Identifier: GPL-2.0 */
#ifndef _KSTUB_LINUX_IO_H
#define _KSTUB_LINUX_IO_H

#include "../asm/io.h"

#endif
