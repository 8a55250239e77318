// SPDX-License-Identifier: GPL-2.0-only
// PCI enumeration of the configured functions, and their configuration
// space as a driver reaches it: answered by the board model's bridge (or
// the function's own device model), the accesses checked against the PCI
// core's rules and the VPD protocol.
#include "kstub_c.hpp"

#include <cerrno>
#include <cstdio>

#include "kyra_model.h"

namespace kstub {

namespace {

// A driver polling longer than this would hang a real machine's load.
constexpr int kVpdReadsUnbounded = 1000000;

PciFunction *by_dev(const pci_dev *dev)
{
	for (PciFunction &f : world().pci)
		if (f.dev.get() == dev)
			return &f;
	return nullptr;
}

PciFunction *by_address(const pci_bus *bus, unsigned devfn)
{
	for (PciFunction &f : world().pci)
		if (f.present && bus && f.bus->number == bus->number &&
		    f.dev->devfn == devfn)
			return &f;
	return nullptr;
}

// The fields the PCI core fills in before a driver sees the device.
void fill_dev(PciFunction &f)
{
	pci_dev &d = *f.dev;
	const uint32_t bars[2] = {f.bar1, f.bar2};
	const uint64_t sizes[2] = {128, 16};

	d.vendor = f.vendor;
	d.device = f.device;
	d.subsystem_vendor = f.subvendor;
	d.subsystem_device = f.subsystem;
	d.irq = f.irq;
	for (int i = 0; i < 2; i++) {
		resource &r = d.resource[1 + i];
		bool io = bars[i] & 1;

		r.start = bars[i] & (io ? ~0x3u : ~0xFu);
		r.end = r.start + sizes[i] - 1;
		r.flags = !bars[i] ? 0 : io ? IORESOURCE_IO : IORESOURCE_MEM;
	}
}

bool id_matches(const pci_device_id &id, const PciFunction &f)
{
	auto eq = [](uint32_t want, uint32_t v) { return want == PCI_ANY_ID || want == v; };

	return eq(id.vendor, f.vendor) && eq(id.device, f.device) &&
	       eq(id.subvendor, f.subvendor) && eq(id.subdevice, f.subsystem);
}

const pci_device_id *match(const pci_driver *drv, const PciFunction &f)
{
	for (const pci_device_id *id = drv->id_table;
	     id && (id->vendor || id->subvendor || id->class_mask); id++)
		if (id_matches(*id, f))
			return id;
	return nullptr;
}

void probe(PciFunction &f)
{
	World &w = world();
	const pci_device_id *id = match(w.driver, f);

	if (!id || f.bound || !f.present)
		return;
	fill_dev(f);
	f.probes++;
	w.inProbe++;
	int err = w.driver->probe(f.dev.get(), id);
	w.inProbe--;
	if (err) {
		if (f.enabled)
			violate("probe of " + f.name + " failed (" + std::to_string(err) +
				") but left it enabled");
		if (!f.reserved.empty())
			violate("probe of " + f.name + " failed but left its regions reserved");
		return;
	}
	f.bound = true;
}

void unbind(PciFunction &f)
{
	World &w = world();

	if (!f.bound)
		return;
	f.removes++;
	w.inProbe++;
	w.driver->remove(f.dev.get());
	w.inProbe--;
	f.bound = false;
	if (f.enabled)
		violate("remove of " + f.name + " left it enabled");
	if (!f.reserved.empty())
		violate("remove of " + f.name + " left its regions reserved");
	f.dev->dev.driver_data = nullptr;
}

// The bridge of a function without a device model of its own: the board
// model's (board/kyra_model.c), which answers its configuration space and
// VPD.  Its ports stay the stand-in's (io.cpp).  The EEPROM faults a test
// sets (vpdLostWrites) reach the model through its ops.
bool bridge_vpd_fault(kyra_board *b, uint16_t addr)
{
	PciFunction &f = *static_cast<PciFunction *>(b->priv);
	auto lost = f.vpdLostWrites.find(addr);

	if (lost == f.vpdLostWrites.end() || lost->second <= 0)
		return false;
	if (lost->second != kVpdNever)
		lost->second--;
	return true;
}

void bridge_bad_access(kyra_board *b, const char *what, uint32_t where,
		       uint32_t value)
{
	const PciFunction &f = *static_cast<PciFunction *>(b->priv);

	violate("the bridge of " + f.name + " got a bad " + what + " at " +
		hex(where, 2) + " (" + hex(value) + ")");
}

const kyra_board_ops kBridgeOps = {nullptr, nullptr, bridge_bad_access,
				   bridge_vpd_fault};

// Set up at the first access, from what the test configured by then.
kyra_board &bridge(PciFunction &f)
{
	kyra_board_setup s;

	if (f.bridge)
		return *f.bridge;
	kyra_board_default_setup(&s);
	s.vendor = f.vendor;
	s.device = f.device;
	s.subvendor = f.subvendor;
	s.subdevice = f.subsystem;
	s.bar1 = f.bar1;
	s.bar2 = f.bar2;
	s.irq_line = uint8_t(f.irq < 0xFF ? f.irq : 0xFF);	// an 8-bit register
	s.vpd_polls = unsigned(f.vpdPolls);
	f.bridge = std::make_unique<kyra_board>();
	kyra_board_init(f.bridge.get(), &s, &kBridgeOps, &f);
	for (const auto &[at, byte] : f.eeprom)
		f.bridge->vpd[at] = byte;
	return *f.bridge;
}

uint32_t device_read(PciFunction &f, int where, int size)
{
	if (f.model)
		return f.model->config_read(where, size);
	return kyra_cfg_read(&bridge(f), unsigned(where), unsigned(size));
}

void vpd_event(PciFunction &f, const std::string &e)
{
	if (e == "r" && !f.vpd.empty() && f.vpd.back()[0] == 'r') {
		f.vpd.back() = "r" + std::to_string(std::stoi(f.vpd.back().substr(1)) + 1);
		return;
	}
	f.vpd.push_back(e == "r" ? "r1" : e);
}

// A read of configuration space, watched for the VPD protocol: the data
// only after the address word showed the flag, and a bounded wait for it.
uint32_t config_read(PciFunction &f, int where, int size)
{
	bool address = where <= KYRA_CFG_VPD_ADDR && where + size > KYRA_CFG_VPD_ADDR;
	int shift = 8 * (KYRA_CFG_VPD_ADDR - where);
	uint32_t v;

	if (address) {
		vpd_event(f, "r");
		if (++f.vpdReadsTotal == kVpdReadsUnbounded) {
			violate("VPD of " + f.name + " polled " +
				std::to_string(kVpdReadsUnbounded) +
				" times: the wait is unbounded");
			f.vpdForced = true;	// let the driver go on
		}
	}
	if (where >= KYRA_CFG_VPD_DATA && where < KYRA_CFG_VPD_DATA + 4) {
		vpd_event(f, "d");
		if (!f.vpdFlagSeen)
			violate("VPD data of " + f.name + " read before the completion flag");
	}
	v = device_read(f, where, size);
	if (address) {
		if (f.vpdForced)
			v |= uint32_t(KYRA_VPD_F) << shift;
		if (v >> shift & KYRA_VPD_F)
			f.vpdFlagSeen = true;
	}
	return v;
}

// The VPD address, the one word a driver writes: a read starts; a write to
// the EEPROM (the flag set) is refused.
void vpd_address_write(PciFunction &f, uint16_t v)
{
	char e[8];

	snprintf(e, sizeof(e), "w%04X", v);
	vpd_event(f, e);
	if (v & KYRA_VPD_F) {
		violate("VPD write to the EEPROM of " + f.name + " at " +
			hex(v & KYRA_VPD_ADDR_MASK));
		return;
	}
	f.vpdFlagSeen = false;
	f.vpdForced = false;
	if (f.model)
		f.model->config_write(KYRA_CFG_VPD_ADDR, 2, v);
	else
		kyra_cfg_write(&bridge(f), KYRA_CFG_VPD_ADDR, 2, v);
}

PciFunction *config_target(const pci_bus *bus, unsigned devfn, int where,
			  int size, const char *op)
{
	PciFunction *f = by_address(bus, devfn);

	if (!f) {
		violate(std::string(op) + " of a device that does not exist");
		return nullptr;
	}
	if (!f->refs && !f->bound && !world().inProbe)
		violate(std::string(op) + " of " + f->name +
			" without holding a reference to it");
	if (where < 0 || where + size > 256 || where % size) {
		violate(std::string(op) + " of " + f->name + " at bad offset " +
			hex(where, 2));
		return nullptr;
	}
	return f;
}

void config_read_hook(PciFunction &f, int where)
{
	static bool busy;

	if (world().onConfigRead && !busy) {
		busy = true;
		world().onConfigRead(f, where);
		busy = false;
	}
}

} // namespace

PciFunction::PciFunction() : dev(new pci_dev{}), bus(new pci_bus{})
{
}

PciFunction::~PciFunction() = default;

void PciFunction::set_serial_bytes(const std::array<uint8_t, 5> &b)
{
	for (int i = 0; i < 5; i++)
		eeprom[uint8_t(KYRA_VPD_SERIAL + i)] = b[i];
}

void PciFunction::set_serial(const char *digits)
{
	std::array<uint8_t, 5> b{};

	for (int i = 0; i < 5; i++)
		b[i] = uint8_t(digits[i]);
	set_serial_bytes(b);
}

void rescan()
{
	World &w = world();

	if (!w.driver)
		return;
	Entry e("probe");

	for (PciFunction &f : w.pci)
		probe(f);
}

void remove_function(PciFunction &f)
{
	if (world().driver) {
		Entry e("remove");

		unbind(f);
	}
	f.present = false;
}

PciFunction &add_function()
{
	World &w = world();

	w.pci.emplace_back();
	PciFunction &f = w.pci.back();
	f.index = unsigned(w.pci.size() - 1);
	f.bus->number = uint8_t(1 + f.index / 32);
	f.dev->bus = f.bus.get();
	f.dev->devfn = (f.index % 32) << 3;
	char name[16];
	snprintf(name, sizeof(name), "0000:%02x:%02x.0", f.bus->number,
		 f.index % 32);
	f.name = name;
	return f;
}

} // namespace kstub

using namespace kstub;

extern "C" {

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device,
			       struct pci_dev *from)
{
	World &w = world();
	size_t start = 0;

	w.pciGetDeviceCalls++;
	if (from) {
		PciFunction *f = by_dev(from);

		if (!f) {
			violate("pci_get_device from a device it never returned");
			return nullptr;
		}
		start = f->index + 1;
		pci_dev_put(from);
	}
	for (size_t i = start; i < w.pci.size(); i++) {
		PciFunction &f = w.pci[i];

		if ((vendor == PCI_ANY_ID || vendor == f.vendor) &&
		    (device == PCI_ANY_ID || device == f.device)) {
			f.dev->vendor = f.vendor;
			f.dev->device = f.device;
			f.dev->irq = f.irq;
			f.refs++;
			return f.dev.get();
		}
	}
	return nullptr;
}

void pci_dev_put(struct pci_dev *dev)
{
	PciFunction *f;

	if (!dev)
		return;
	f = by_dev(dev);
	if (!f || f->refs <= 0) {
		violate("pci_dev_put without a reference");
		return;
	}
	f->refs--;
}

int pci_enable_device(struct pci_dev *dev)
{
	PciFunction *f = by_dev(dev);

	might_sleep("pci_enable_device");
	if (!f) {
		violate("pci_enable_device of an unknown device");
		return -ENODEV;
	}
	if (!f->refs && !world().inProbe)
		violate("pci_enable_device of " + f->name + " without a reference");
	f->enables++;
	if (f->enableError)
		return f->enableError;
	f->enabled++;
	return 0;
}

void pci_disable_device(struct pci_dev *dev)
{
	PciFunction *f = by_dev(dev);

	if (!f || f->enabled <= 0) {
		violate(std::string("pci_disable_device of ") +
			(f ? f->name : "an unknown device") + ", which is not enabled");
		return;
	}
	f->enabled--;
}

int pci_request_region(struct pci_dev *pdev, int bar, const char *)
{
	PciFunction *f = by_dev(pdev);

	might_sleep("pci_request_region");
	if (!f || bar < 0 || bar >= PCI_STD_NUM_BARS) {
		violate("pci_request_region of an unknown device or BAR");
		return -EINVAL;
	}
	if (!pdev->resource[bar].flags)
		return 0;	/* as the kernel: nothing to reserve */
	if (f->reserved.count(bar)) {
		violate("pci_request_region of " + f->name + " BAR " +
			std::to_string(bar) + ", already reserved");
		return -EBUSY;
	}
	if (f->busyRegions.count(bar))
		return -EBUSY;
	f->reserved.insert(bar);
	return 0;
}

void pci_release_region(struct pci_dev *pdev, int bar)
{
	PciFunction *f = by_dev(pdev);

	if (!f || !f->reserved.erase(bar))
		violate("pci_release_region of " +
			(f ? f->name + " BAR " + std::to_string(bar) : std::string("?")) +
			", which is not reserved");
}

int pci_register_driver(struct pci_driver *drv)
{
	World &w = world();

	might_sleep("pci_register_driver");
	if (w.driver) {
		violate("pci_register_driver while a driver is registered");
		return -EBUSY;
	}
	if (w.registerDriverResult)
		return w.registerDriverResult;
	w.driver = drv;
	for (PciFunction &f : w.pci)
		probe(f);
	return 0;
}

void pci_unregister_driver(struct pci_driver *drv)
{
	World &w = world();

	might_sleep("pci_unregister_driver");
	if (w.driver != drv) {
		violate("pci_unregister_driver of a driver not registered");
		return;
	}
	for (PciFunction &f : w.pci)
		unbind(f);
	w.driver = nullptr;
}

const char *pci_name(const struct pci_dev *pdev)
{
	PciFunction *f = by_dev(pdev);

	return f ? f->name.c_str() : "(unknown pci_dev)";
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn,
			     int where, u16 *val)
{
	PciFunction *f = config_target(bus, devfn, where, 2, "config word read");

	if (!f) {
		*val = 0xFFFF;
		return PCIBIOS_BAD_REGISTER_NUMBER;
	}
	*val = uint16_t(config_read(*f, where, 2));
	config_read_hook(*f, where);
	return PCIBIOS_SUCCESSFUL;
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn,
			      int where, u32 *val)
{
	PciFunction *f = config_target(bus, devfn, where, 4, "config dword read");

	if (!f) {
		*val = ~0u;
		return PCIBIOS_BAD_REGISTER_NUMBER;
	}
	*val = config_read(*f, where, 4);
	config_read_hook(*f, where);
	return PCIBIOS_SUCCESSFUL;
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn,
			      int where, u16 val)
{
	PciFunction *f = config_target(bus, devfn, where, 2, "config word write");

	if (!f)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (where != KYRA_CFG_VPD_ADDR) {
		violate("config write of " + hex(val) + " to " + f->name + " at " +
			hex(where, 2) + ": only the VPD address is ever written");
		return PCIBIOS_SUCCESSFUL;
	}
	vpd_address_write(*f, val);
	return PCIBIOS_SUCCESSFUL;
}

} // extern "C"
