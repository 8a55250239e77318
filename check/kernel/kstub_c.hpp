// SPDX-License-Identifier: GPL-2.0-only
// The driver-facing declarations, seen from the stand-in's C++ side.
// Included by relative path, never through -I, so that system headers of
// the same names (linux/errno.h, linux/types.h, ...) stay the system's.
#pragma once

extern "C" {
#include "include/linux/cred.h"
#include "include/linux/device.h"
#include "include/linux/fs.h"
#include "include/linux/interrupt.h"
#include "include/linux/kernel.h"
#include "include/linux/module.h"
#include "include/linux/mutex.h"
#include "include/linux/pci.h"
#include "include/linux/ktime.h"
#include "include/linux/pid.h"
#include "include/linux/poll.h"
#include "include/linux/rcupdate.h"
#include "include/linux/sched/signal.h"
#include "include/linux/spinlock.h"
#include "include/linux/uaccess.h"
#include "include/linux/vmalloc.h"
#include "include/linux/wait.h"
#include "include/asm/io.h"
}

// Section markers only matter to the driver; glibc uses these names.
#undef __init
#undef __exit

#include "kstub.hpp"

namespace kstub {

// A call that may sleep: flagged under a spinlock, in interrupt context,
// with interrupts off or inside an RCU read section.
void might_sleep(const char *what);
// An access to user memory, which may fault and sleep: flagged as
// might_sleep() flags, but allowed inside a user-access window.
void might_fault(const char *what);

// Bracket every call from the test into the driver: on return no lock may
// be held, no RCU section open and interrupts must be on.
class Entry {
public:
	explicit Entry(const char *what);
	~Entry();

private:
	const char *what_;
};

bool holds(const std::string &lock_name);
void deliver_pending();
// Woken interrupt threads, unless held or the driver is running.
void run_woken_threads();

} // namespace kstub
