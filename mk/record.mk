# SPDX-License-Identifier: GPL-2.0-only
# kyra record in both guests (check/record/record_test.py): a recording of
# 8 channels at 1 kHz of the board's signal sources, one killed after
# 10 s, and a bare kyra scan beside it, the files fetched through QEMU's
# port forwarding from the host's 127.0.0.1 and read back with h5py here.
# The guests run on the instruction clock.
#   make record-quick   part of make check: 10 s recordings, both guests at
#                       once (about a minute and a half); whether the guest
#                       keeps up is not judged there, only that every miss
#                       is counted and shows and every sample is right
#   make record-check   the 60 s recordings (about three minutes;
#                       KYRA_ENV=RECORD_SECONDS=N sets another length)

CHECK_EXTRA += record-quick

.PHONY: record-check record-quick
record-check: deps-build deps-vm deps-python
	check/record/record_test.py $(VM_ARCHES)

record-quick: deps-build deps-vm deps-python
	check/record/record_test.py --seconds 10 --gate $(VM_ARCHES)
