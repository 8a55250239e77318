// SPDX-License-Identifier: GPL-2.0-only
// Kernel memory the driver allocates: vzalloc and vfree, each block
// counted so that finish() can name a leak; and cond_resched, counted.
#include "kstub_c.hpp"

#include <cstdlib>

using namespace kstub;

extern "C" {

void *vzalloc(unsigned long size)
{
	World &w = world();

	might_sleep("vzalloc");
	if (w.vmallocFailures > 0) {
		w.vmallocFailures--;
		return nullptr;
	}
	void *p = std::calloc(1, size ? size : 1);

	if (p)
		w.vmallocs[p] = size;
	return p;
}

void cond_resched(void)
{
	might_sleep("cond_resched");
	world().reschedules++;
}

void vfree(const void *addr)
{
	World &w = world();

	might_sleep("vfree");
	if (!addr)
		return;
	auto it = w.vmallocs.find(addr);
	if (it == w.vmallocs.end()) {
		violate("vfree of a block vzalloc did not give (or freed twice)");
		return;
	}
	w.vmallocs.erase(it);
	std::free(const_cast<void *>(addr));
}

} // extern "C"
