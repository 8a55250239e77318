# SPDX-License-Identifier: GPL-2.0-only
# kyra panel in a real browser (check/browser/panel_test.py): Debian's
# headless Chromium on the host, driven by Selenium, against the panel in
# the x86_64 guest on the virtual loopback board, through QEMU's port
# forwarding from the host's 127.0.0.1.  About a minute.
#   make panel-check   part of make check; the screenshots (panel.png,
#                      panel-held.png) beside the stage's log in
#                      $(BUILD)/logs/check/
CHECK_EXTRA += panel-check

.PHONY: panel-check
panel-check: deps-build deps-vm deps-browser
	check/browser/panel_test.py --out $(BUILD)/logs/check
