/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: PCI enumeration and configuration space.  The stand-in serves
 * the functions a test configures, in the order it configures them.
 */
#ifndef _KSTUB_LINUX_PCI_H
#define _KSTUB_LINUX_PCI_H

#include "types.h"

#define PCI_ANY_ID		(~0U)
#define PCIBIOS_SUCCESSFUL	0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

struct pci_bus {
	unsigned char number;
};

struct pci_dev {
	struct pci_bus *bus;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned int irq;
};

/* Drops the reference to from; the device returned carries a new one. */
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device,
			       struct pci_dev *from);
void pci_dev_put(struct pci_dev *dev);
int __must_check pci_enable_device(struct pci_dev *dev);
const char *pci_name(const struct pci_dev *pdev);

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn,
			     int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn,
			      int where, u32 *val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn,
			      int where, u16 val);

#endif
