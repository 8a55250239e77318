// SPDX-License-Identifier: GPL-2.0-only
// Port I/O: every access goes into the trace; the board's RA/RD ports
// reach a register file, every other port of a board or bridge is a plain
// word, unless the function has a device model, which answers them all.
// A port that no configured function decodes is flagged.
#include "kstub_c.hpp"

namespace kstub {

namespace {

enum class Region { None, Board, Bridge };

// The region of a function on the bus that decodes port p, its device
// model (or none) and, if asked, the function itself.
Region region_of(uint16_t p, uint16_t *base, Device **device,
		const PciFunction **owner = nullptr)
{
	for (const PciFunction &f : world().pci) {
		if (!f.present)
			continue;
		*device = f.model;
		if (owner)
			*owner = &f;
		if ((f.bar2 & 1) && p >= f.port1base() && p < f.port1base() + 16) {
			*base = f.port1base();
			return Region::Board;
		}
		if ((f.bar1 & 1) && p >= f.port0base() && p < f.port0base() + 128) {
			*base = f.port0base();
			return Region::Bridge;
		}
	}
	*device = nullptr;
	return Region::None;
}

int bar_of(Region r)
{
	return r == Region::Bridge ? 1 : 2;
}

// A read of the timer port (board +10) selects nothing and changes nothing:
// the interrupt handler may make it under the bridge lock instead.
bool timer_read_in_handler(uint16_t p, bool out, Region r, uint16_t base)
{
	World &w = world();

	return r == Region::Board && !out && p == base + 10 &&
	       !w.bridgeLock.empty() && holds(w.bridgeLock);
}

void check_protocol(uint16_t p, bool out, Region r, uint16_t base)
{
	World &w = world();
	const char *dir = out ? "outw to " : "inw from ";
	const PciFunction *f = nullptr;
	uint16_t fbase;
	Device *d;

	if (r == Region::None)
		violate(std::string(dir) + hex(p) + ", which no device decodes");
	else if (w.requireReservedPorts && region_of(p, &fbase, &d, &f) != Region::None &&
		 !f->reserved.count(bar_of(r)))
		violate(std::string(dir) + hex(p) + " of " + f->name + " BAR " +
			std::to_string(bar_of(r)) + ", which the driver has not reserved");
	if (r == Region::Board && !w.boardPortLock.empty() && !holds(w.boardPortLock) &&
	    !timer_read_in_handler(p, out, r, base))
		violate(std::string(dir) + "board port " + hex(p) + " without " +
			w.boardPortLock);
	if (r == Region::Bridge && !w.bridgeLock.empty() && !holds(w.bridgeLock))
		violate(std::string(dir) + "bridge register " + hex(p) + " without " +
			w.bridgeLock);
}

void record(const Io &io)
{
	static bool busy;

	world().trace.push_back(io);
	if (world().onPortAccess && !busy) {
		busy = true;
		world().onPortAccess(io);
		busy = false;
	}
}

} // namespace

RegisterFile &regfile(uint16_t port1base)
{
	return world().regfiles[port1base];
}

uint16_t &port(uint16_t addr)
{
	return world().words[addr];
}

} // namespace kstub

using namespace kstub;

extern "C" {

u16 inw(u16 p)
{
	uint16_t base = 0, v;
	Device *d;
	Region r = region_of(p, &base, &d);

	check_protocol(p, false, r, base);
	if (r == Region::None) {
		v = 0xFFFF;
	} else if (d) {
		v = d->port_read(bar_of(r), p - base);
	} else if (r == Region::Board && p == base + 12) {
		v = regfile(base).selected;
	} else if (r == Region::Board && p == base + 14) {
		RegisterFile &rf = regfile(base);
		auto &q = rf.scripted[rf.selected];

		if (!q.empty()) {
			v = q.front();
			q.pop_front();
		} else {
			v = rf.regs[rf.selected];
		}
	} else {
		v = port(p);
	}
	record({false, p, v});
	return v;
}

void outw(u16 value, u16 p)
{
	uint16_t base = 0;
	Device *d;
	Region r = region_of(p, &base, &d);

	check_protocol(p, true, r, base);
	if (d && r != Region::None)
		d->port_write(bar_of(r), p - base, value);
	else if (r == Region::Board && p == base + 12)
		regfile(base).selected = value;
	else if (r == Region::Board && p == base + 14)
		regfile(base).regs[regfile(base).selected] = value;
	else if (r != Region::None)
		port(p) = value;
	record({true, p, value});
}

// What kyra_vboard.ko exports to the driver's virtual-board build: here the
// same ports as inw/outw, so both builds can be held to one trace.
u16 kyra_vboard_inw(unsigned int p)
{
	return inw(u16(p));
}

void kyra_vboard_outw(u16 value, unsigned int p)
{
	outw(value, u16(p));
}

} // extern "C"
