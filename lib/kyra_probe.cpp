// SPDX-License-Identifier: LGPL-2.1-or-later
//
// kyra::probe(): a slot's state from sysfs where the driver offers it, and
// from opening the node for a moment when it is free; the errno of the
// open says the state, by the table Board's constructor names it with.
#include <cstdio>

#include <sys/stat.h>

#include "kyra_internal.h"
#include "kyra_ioctl.h"

namespace kyra {

namespace {

// One attribute of /sys/class/kyra/kyraPCI_<slot>, as a number; false when
// it cannot be read.
bool sysfs_number(unsigned slot, const char *name, unsigned long *value)
{
	std::string path = "/sys/class/kyra/" KYRA_CHRDEV_NAME + std::to_string(slot) + "/" + name;
	FILE *f = std::fopen(path.c_str(), "r");
	if (!f)
		return false;
	long v = -1;
	bool ok = std::fscanf(f, "%li", &v) == 1 && v >= 0;
	std::fclose(f);
	*value = static_cast<unsigned long>(v);
	return ok;
}

// Serial, ports and irq from sysfs; the open flag in *open.
bool read_sysfs(unsigned slot, Identity &id, bool *open)
{
	unsigned long serial, bridge, ports, irq, busy;
	if (!sysfs_number(slot, "serial", &serial) || !sysfs_number(slot, "port0base", &bridge) ||
	    !sysfs_number(slot, "port1base", &ports) || !sysfs_number(slot, "irq", &irq) ||
	    !sysfs_number(slot, "open", &busy))
		return false;
	id.serial = static_cast<std::uint16_t>(serial);
	id.bridge_port = static_cast<std::uint16_t>(bridge);
	id.board_port = static_cast<std::uint16_t>(ports);
	id.irq = static_cast<std::uint16_t>(irq);
	*open = busy != 0;
	return true;
}

} // namespace

SlotStatus probe(unsigned slot)
{
	SlotStatus st{ slot, KYRA_NODE_PREFIX + std::to_string(slot), SlotStatus::State::no_node, {}, false };
	bool open = false;
	st.sysfs = read_sysfs(slot, st.identity, &open);
	if (st.sysfs && open) {
		st.state = SlotStatus::State::in_use;
		return st;
	}
	struct stat sb;
	if (::stat(st.node.c_str(), &sb) != 0)
		return st;
	try {
		Board b(st.node);
		st.identity = b.identity();
		st.state = SlotStatus::State::free;
	} catch (const Error &e) {
		const detail::OpenMeaning *m = detail::open_meaning(e.code().value());
		if (!m)
			throw;
		st.state = m->state;
	}
	return st;
}

} // namespace kyra
