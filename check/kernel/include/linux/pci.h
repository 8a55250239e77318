/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: PCI enumeration, configuration space, the driver binding
 * (probe and remove per matching function) and the I/O regions.  The
 * stand-in serves the functions a test configures, in the order it
 * configures them.
 */
#ifndef _KSTUB_LINUX_PCI_H
#define _KSTUB_LINUX_PCI_H

#include "types.h"
#include "device.h"

#define PCI_ANY_ID		(~0U)
#define PCIBIOS_SUCCESSFUL	0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

#define IORESOURCE_IO		0x00000100
#define IORESOURCE_MEM		0x00000200
#define PCI_STD_NUM_BARS	6

struct resource {
	u64 start, end;
	unsigned long flags;
};

struct pci_bus {
	unsigned char number;
};

struct pci_dev {
	struct pci_bus *bus;
	unsigned int devfn;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int irq;
	struct device dev;
	struct resource resource[PCI_STD_NUM_BARS];
};

#define pci_resource_start(dev, bar)	((dev)->resource[(bar)].start)
#define pci_resource_flags(dev, bar)	((dev)->resource[(bar)].flags)

struct pci_device_id {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 dev_class, class_mask;	/* "class" in the kernel; a C++ keyword */
	unsigned long driver_data;
};

#define PCI_DEVICE_SUB(vend, dev, subvend, subdev) \
	.vendor = (vend), .device = (dev), \
	.subvendor = (subvend), .subdevice = (subdev)

struct pci_driver {
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
};

/* Probes every matching function now, and those added later. */
int __must_check pci_register_driver(struct pci_driver *drv);
/* Removes the driver from every function it is bound to. */
void pci_unregister_driver(struct pci_driver *drv);

static inline void *pci_get_drvdata(struct pci_dev *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}

static inline void pci_set_drvdata(struct pci_dev *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

/* Drops the reference to from; the device returned carries a new one. */
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device,
			       struct pci_dev *from);
void pci_dev_put(struct pci_dev *dev);
int __must_check pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
int __must_check pci_request_region(struct pci_dev *pdev, int bar,
				    const char *name);
void pci_release_region(struct pci_dev *pdev, int bar);
const char *pci_name(const struct pci_dev *pdev);

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn,
			     int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn,
			      int where, u32 *val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn,
			      int where, u16 val);

#endif
