# SPDX-License-Identifier: GPL-2.0-only
# The Debian packages (debian/):
#   make deb         kyra-pci-dkms, libkyra-pci-dev, kyra-pci-tools in build/deb/
#   make deb-check   lintian on them (fails on an error), then
#                    check/deb/install-test: install, use and purge them in a
#                    throwaway Debian root (root only; part of make check)
#
# dpkg-buildpackage -us -uc runs on a copy of the tree's files in
# build/deb/, so that the tree stays clean and the packages, which
# dpkg-buildpackage writes next to the source, land in build/deb/.  It runs
# as from a shell, not as a part of this make (no MAKEFLAGS): a build
# daemon's build is the same.

DEB_DIR := $(BUILD)/deb
# (KYRA_VERSION comes from mk/install.mk.)
DEB_SRC = $(DEB_DIR)/kyra-pci-$(KYRA_VERSION)

.PHONY: deb deb-check

deb: deps-build deps-test deps-deb
	@rm -rf $(DEB_DIR) && mkdir -p $(DEB_SRC)
	@if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
		git ls-files -z --cached --others --exclude-standard | xargs -0 sh -c \
			'for f; do [ -e "$$f" ] && printf "%s\0" "$$f"; done' sh | \
			xargs -0 cp --parents -P -t $(DEB_SRC); \
	else \
		tar -c --exclude=./$(BUILD) --exclude=./.git . | tar -x -C $(DEB_SRC); \
	fi
	@echo "deb: dpkg-buildpackage -us -uc (log: $(DEB_DIR)/build.log)"
	@cd $(DEB_SRC) && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
		DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" \
		dpkg-buildpackage -us -uc >../build.log 2>&1; rc=$$?; \
		$(call give-back,$(BUILD)); \
		[ $$rc -eq 0 ] || { tail -40 ../build.log; exit $$rc; }
	@ls $(DEB_DIR)/*.deb

# make check's build runs the package's own tests (dh_auto_test: ctest
# under dh's make -jN) as a user's make deb does.
deb-check: deb deps-pkgtest
	@lintian --fail-on error $(DEB_DIR)/kyra-pci_$(KYRA_VERSION)_*.changes >$(DEB_DIR)/lintian.txt 2>&1; \
		rc=$$?; grep -v '^running with root privileges' $(DEB_DIR)/lintian.txt; \
		echo "deb-check: lintian: $$(grep -c '^E:' $(DEB_DIR)/lintian.txt) errors," \
			"$$(grep -c '^W:' $(DEB_DIR)/lintian.txt) warnings"; exit $$rc
	@if [ "$$(id -u)" -eq 0 ]; then check/deb/install-test $(DEB_DIR); \
	else echo "deb-check: not root: the install test (mount, chroot) skipped"; fi

CHECK_EXTRA += deb-check
