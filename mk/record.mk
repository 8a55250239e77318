# SPDX-License-Identifier: GPL-2.0-only
# kyra record in both guests (check/record/record_test.py): a 60 s
# recording of 8 channels at 1 kHz of the board's signal sources, one
# killed after 10 s, and a bare kyra scan beside it, the files fetched
# through QEMU's port forwarding from the host's 127.0.0.1 and read back
# with h5py here.  Both guests at once: about three minutes.
#   make record-check   its own target, not part of make check: the guests
#                       run on the host's clock for the network, and on i686
#                       a recording still misses a few ticks at its flushes
#                       on a loaded host (KYRA_ENV=RECORD_SECONDS=N shortens
#                       the recordings)

.PHONY: record-check
record-check: deps-build deps-vm deps-python
	check/record/record_test.py $(VM_ARCHES)
