# SPDX-License-Identifier: GPL-2.0-only
# The guest itself: settings from the host reach the suites, the
# unprivileged user exists and is really unprivileged.
. /kyra/suites/lib.sh

case "$KYRA_ARCH" in
i686) want=i686 ;;
x86_64) want=x86_64 ;;
*) fail "KYRA_ARCH did not come through the kernel command line: '$KYRA_ARCH'" ;;
esac
expect_eq "uname -m" "$(uname -m)" "$want"

expect_eq "uid as kyra" "$(as_user id -u)" 1000
expect_eq "gid as kyra" "$(as_user id -g)" 1000
expect_eq "groups as kyra" "$(as_user id -G)" 1000
as_user sh -c 'echo x >/proc/sys/kernel/printk' 2>/dev/null &&
	fail "the user kyra could write a root-only file"
exit 0
