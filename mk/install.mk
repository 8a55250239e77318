# SPDX-License-Identifier: GPL-2.0-only
# make install from the source tree (the Debian packages, make deb, are the
# other way):
#   make install [DESTDIR=<root>] [PREFIX=<dir>] [KVER=<kernel>] [KYRA_MODULE=<file.ko>] [KYRA_DKMS=no]
#   make uninstall [DESTDIR=<root>] [PREFIX=<dir>] [KVER=<kernel>]   what make install placed
#   make install-check    installs into temporary roots and checks the result
#
# Userspace (library, headers, programs, load scripts, manual pages,
# pkg-config file, CMake package) goes through cmake --install of $(BUILD),
# into PREFIX.  The module (/lib/modules/$(KVER)/extra) and the DKMS source
# tree (/usr/src/kyra-pci-<version>) have fixed places: root installs them,
# or a staging install (DESTDIR); anyone else gets a message instead.
# The module is taken when one was built for that kernel:
# build/driver/$(KVER)/ (make driver) or driver/ (make -C driver), else
# KYRA_MODULE; depmod runs only on the live system (no DESTDIR).
# The udev rule (group kyra, mode 0660 for /dev/kyraPCI_<n>) goes to
# $(UDEV_RULES_DIR), where udev reads it whatever PREFIX is.

PREFIX ?= /usr/local
KVER ?= $(shell uname -r)
KYRA_MODULE ?=
KYRA_DKMS ?= yes

KYRA_VERSION := $(shell scripts/version)
KYRA_DKMS_DIR := /usr/src/kyra-pci-$(KYRA_VERSION)
KYRA_DKMS_DRIVER := driver/Kbuild driver/Makefile driver/trees.mk driver/kyra-PCI_LNX.c driver/kyra_scan.c driver/kyra_scan.h driver/kyra_io.h
KYRA_MODULE_DIR := /lib/modules/$(KVER)/extra
DEPMOD := $(firstword $(wildcard /sbin/depmod /usr/sbin/depmod) depmod)
MODINFO := $(firstword $(wildcard /sbin/modinfo /usr/sbin/modinfo) modinfo)
UDEV_RULES_DIR ?= /lib/udev/rules.d
KYRA_UDEV_RULE := $(UDEV_RULES_DIR)/60-kyra-pci.rules

# yes when the fixed places may be written: a staging root, or root.
KYRA_SYSTEM := $(if $(DESTDIR),yes,$(if $(filter 0,$(shell id -u)),yes,no))
# Shell steps: leave with a message when the fixed places may not be
# written; refuse a live install over a tree the kyra-pci-dkms package owns.
system-only = if [ $(KYRA_SYSTEM) = no ]; then \
	echo "$@: not root: $(1) skipped (sudo make $@, or the Debian packages)"; exit 0; fi
not-packaged = if [ -z "$(DESTDIR)" ] && dpkg-query -S $(1) >/dev/null 2>&1; then \
	echo "$@: $(1) belongs to the kyra-pci-dkms package: left alone" >&2; exit 1; fi

.PHONY: install install-userspace install-module install-dkms install-udev install-check
.PHONY: uninstall uninstall-userspace uninstall-module uninstall-dkms uninstall-udev

install: install-userspace install-module install-dkms install-udev

install-userspace: userspace
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip; \
		rc=$$?; $(call give-back,$(BUILD)); exit $$rc

# A module is taken only when its vermagic names $(KVER): a module for
# another kernel in that kernel's directory would not load, or worse.
install-module:
	@$(call system-only,the module for $(KVER)); \
	ko="$(KYRA_MODULE)"; \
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

# The version goes into dkms.conf in place of its placeholder, as dh_dkms
# does for the package.
install-dkms:
ifeq ($(KYRA_DKMS),yes)
	@$(call system-only,the DKMS source tree); \
	$(call not-packaged,$(KYRA_DKMS_DIR)); \
	echo "install: DKMS source tree -> $(DESTDIR)$(KYRA_DKMS_DIR)/"; \
	mkdir -p "$(DESTDIR)$(KYRA_DKMS_DIR)" && \
	sed 's/#MODULE_VERSION#/$(KYRA_VERSION)/' driver/dkms.conf >"$(DESTDIR)$(KYRA_DKMS_DIR)/dkms.conf" && \
	install -D -m 0644 -t "$(DESTDIR)$(KYRA_DKMS_DIR)/driver" $(KYRA_DKMS_DRIVER) && \
	install -D -m 0644 -t "$(DESTDIR)$(KYRA_DKMS_DIR)/include" include/kyra_ioctl.h
endif

uninstall: uninstall-userspace uninstall-module uninstall-dkms uninstall-udev

# The files are those the same install puts into a scratch root; the
# directories removed are the package's own (kyra in their name) once empty.
uninstall-userspace: userspace
	@tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	DESTDIR="$$tmp" cmake --install $(BUILD) --prefix $(PREFIX) >/dev/null; rc=$$?; \
	$(call give-back,$(BUILD)); [ $$rc -eq 0 ] || exit $$rc; \
	n=0; for f in $$(cd "$$tmp" && find . ! -type d | sed 's|^\.||'); do \
		[ -e "$(DESTDIR)$$f" ] || [ -L "$(DESTDIR)$$f" ] || continue; \
		rm -f "$(DESTDIR)$$f" && n=$$((n + 1)) || exit 1; \
	done; \
	for d in $$(cd "$$tmp" && find . -depth -type d -ipath '*kyra*' | sed 's|^\.||'); do \
		rmdir "$(DESTDIR)$$d" 2>/dev/null || :; \
	done; \
	echo "uninstall: $$n files removed from $(DESTDIR)$(PREFIX)"

uninstall-module:
	@$(call system-only,the module for $(KVER)); \
	ko="$(DESTDIR)$(KYRA_MODULE_DIR)/kyra_PCI_LNX.ko"; \
	[ -e "$$ko" ] || { echo "uninstall: no $$ko"; exit 0; }; \
	rm -f "$$ko" && echo "uninstall: $$ko removed"; \
	rmdir "$(DESTDIR)$(KYRA_MODULE_DIR)" 2>/dev/null || :; \
	[ -n "$(DESTDIR)" ] || $(DEPMOD) $(KVER)

# A tree DKMS was told about (dkms add) is taken out of DKMS first.
uninstall-dkms:
	@$(call system-only,the DKMS source tree); \
	$(call not-packaged,$(KYRA_DKMS_DIR)); \
	if [ -z "$(DESTDIR)" ] && command -v dkms >/dev/null && \
		[ -n "$$(dkms status -m kyra-pci -v $(KYRA_VERSION) 2>/dev/null)" ]; then \
		dkms remove -m kyra-pci -v $(KYRA_VERSION) --all || exit 1; fi; \
	[ -e "$(DESTDIR)$(KYRA_DKMS_DIR)" ] || { echo "uninstall: no $(DESTDIR)$(KYRA_DKMS_DIR)"; exit 0; }; \
	rm -rf "$(DESTDIR)$(KYRA_DKMS_DIR)" && echo "uninstall: $(DESTDIR)$(KYRA_DKMS_DIR) removed"

# On the live system udev rereads its rules; a missing group kyra is named.
install-udev:
	@$(call system-only,the udev rule); \
	install -D -m 0644 udev/60-kyra-pci.rules "$(DESTDIR)$(KYRA_UDEV_RULE)" && \
	echo "install: udev rule -> $(DESTDIR)$(KYRA_UDEV_RULE)"; \
	if [ -z "$(DESTDIR)" ]; then \
		getent group kyra >/dev/null || \
			echo "install: no group kyra: 'groupadd --system kyra' gives its members the nodes"; \
		! command -v udevadm >/dev/null || udevadm control --reload-rules || :; \
	fi

uninstall-udev:
	@$(call system-only,the udev rule); \
	[ -e "$(DESTDIR)$(KYRA_UDEV_RULE)" ] || { echo "uninstall: no $(DESTDIR)$(KYRA_UDEV_RULE)"; exit 0; }; \
	rm -f "$(DESTDIR)$(KYRA_UDEV_RULE)" && echo "uninstall: $(DESTDIR)$(KYRA_UDEV_RULE) removed"

install-check: deps-test userspace
	BUILD=$(BUILD) MAKE="$(MAKE)" scripts/check-install

CHECK_EXTRA += install-check
