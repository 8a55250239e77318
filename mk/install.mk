# make install: the package into PREFIX (default /usr/local) under DESTDIR.
#   make install [DESTDIR=<root>] [PREFIX=<dir>] [KVER=<kernel>] [KYRA_MODULE=<file.ko>] [KYRA_DKMS=no]
#   make install-check    installs into a temporary root and checks the result
#
# Userspace (library, headers, programs, load scripts, manual pages,
# pkg-config file, CMake package) goes through cmake --install of $(BUILD).
# The module goes to /lib/modules/$(KVER)/extra when one was built for that
# kernel: build/driver/$(KVER)/ (make driver) or driver/ (make -C driver),
# else KYRA_MODULE; depmod runs only on the live system (no DESTDIR).
# The DKMS source tree goes to /usr/src/kyra-pci-<version>.

PREFIX ?= /usr/local
KVER ?= $(shell uname -r)
KYRA_MODULE ?=
KYRA_DKMS ?= yes

KYRA_VERSION := $(shell sed -n 's/^PACKAGE_VERSION="*\([^"]*\)"*$$/\1/p' driver/dkms.conf)
KYRA_DKMS_DIR := /usr/src/kyra-pci-$(KYRA_VERSION)
KYRA_DKMS_DRIVER := driver/Kbuild driver/Makefile driver/kyra-PCI_LNX.c driver/kyra_io.h
KYRA_MODULE_DIR := /lib/modules/$(KVER)/extra
DEPMOD := $(firstword $(wildcard /sbin/depmod /usr/sbin/depmod) depmod)
MODINFO := $(firstword $(wildcard /sbin/modinfo /usr/sbin/modinfo) modinfo)

.PHONY: install install-userspace install-module install-dkms install-check

install: install-userspace install-module install-dkms

install-userspace: userspace
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A module is taken only when its vermagic names $(KVER): a module for
# another kernel in that kernel's directory would not load, or worse.
install-module:
	@ko="$(KYRA_MODULE)"; \
	if [ -z "$$ko" ]; then \
		for f in build/driver/$(KVER)/kyra_PCI_LNX.ko driver/kyra_PCI_LNX.ko; do \
			[ -f "$$f" ] || continue; \
			v=$$($(MODINFO) -F vermagic "$$f" | cut -d' ' -f1); \
			[ "$$v" = "$(KVER)" ] && { ko=$$f; break; }; \
		done; \
		if [ -z "$$ko" ]; then \
			echo "install: no kyra_PCI_LNX.ko built for kernel $(KVER): module not installed" \
				"(make driver, make -C driver KDIR=<tree>, or KYRA_MODULE=<file>; or use DKMS)"; \
			exit 0; \
		fi; \
	fi; \
	v=$$($(MODINFO) -F vermagic "$$ko" | cut -d' ' -f1); \
	if [ "$$v" != "$(KVER)" ]; then \
		echo "install: $$ko is built for kernel '$$v', not $(KVER)" >&2; exit 1; \
	fi; \
	echo "install: $$ko -> $(DESTDIR)$(KYRA_MODULE_DIR)/"; \
	install -D -m 0644 "$$ko" "$(DESTDIR)$(KYRA_MODULE_DIR)/kyra_PCI_LNX.ko"; \
	if [ -n "$(DESTDIR)" ]; then \
		echo "install: depmod skipped (DESTDIR set): run 'depmod $(KVER)' on the target system"; \
	else \
		$(DEPMOD) $(KVER); \
	fi

install-dkms:
ifeq ($(KYRA_DKMS),yes)
	@echo "install: DKMS source tree -> $(DESTDIR)$(KYRA_DKMS_DIR)/"
	install -D -m 0644 driver/dkms.conf "$(DESTDIR)$(KYRA_DKMS_DIR)/dkms.conf"
	install -D -m 0644 -t "$(DESTDIR)$(KYRA_DKMS_DIR)/driver" $(KYRA_DKMS_DRIVER)
	install -D -m 0644 -t "$(DESTDIR)$(KYRA_DKMS_DIR)/include" include/kyra_ioctl.h
endif

install-check: userspace
	BUILD=$(BUILD) MAKE="$(MAKE)" scripts/check-install

CHECK_EXTRA += install-check
