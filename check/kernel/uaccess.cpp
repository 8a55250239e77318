// SPDX-License-Identifier: GPL-2.0-only
// The calling process's memory: blocks a test maps, readable and/or
// writable; everything else is unmapped.
#include "kstub_c.hpp"

#include <algorithm>

namespace kstub {

void map_user(const void *start, size_t len, bool readable, bool writable)
{
	unmap_user(start);
	world().user.push_back({reinterpret_cast<uintptr_t>(start), len,
				readable, writable});
}

void unmap_user(const void *start)
{
	auto &u = world().user;
	uintptr_t s = reinterpret_cast<uintptr_t>(start);

	u.erase(std::remove_if(u.begin(), u.end(),
			       [s](const UserRegion &r) { return r.start == s; }),
		u.end());
}

static bool reachable(uintptr_t a, bool write)
{
	for (const UserRegion &r : world().user)
		if (a >= r.start && a < r.start + r.len)
			return write ? r.writable : r.readable;
	return false;
}

} // namespace kstub

using namespace kstub;

extern "C" {

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	auto *d = static_cast<unsigned char *>(to);
	auto s = reinterpret_cast<uintptr_t>(from);
	unsigned long i;

	might_sleep("copy_from_user");
	for (i = 0; i < n && reachable(s + i, false); i++)
		d[i] = *reinterpret_cast<const unsigned char *>(s + i);
	world().copiedIn += i;
	std::fill(d + i, d + n, 0);	/* the kernel zeroes what it could not copy */
	return n - i;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	auto d = reinterpret_cast<uintptr_t>(to);
	auto *s = static_cast<const unsigned char *>(from);
	unsigned long i;

	might_sleep("copy_to_user");
	for (i = 0; i < n && reachable(d + i, true); i++)
		*reinterpret_cast<unsigned char *>(d + i) = s[i];
	world().copiedOut += i;
	return n - i;
}

bool kstub_user_access_begin(const void __user *, unsigned long, bool)
{
	if (world().userAccess)
		violate("user-access window opened inside another");
	world().userAccess = true;
	return true;	/* every address passes; the accesses fault */
}

void kstub_user_access_end(void)
{
	if (!world().userAccess)
		violate("user-access window closed but not open");
	world().userAccess = false;
}

int kstub_unsafe_access(void *kernel, const void __user *user, unsigned long n,
			bool write)
{
	auto u = reinterpret_cast<uintptr_t>(user);
	auto *k = static_cast<unsigned char *>(kernel);
	unsigned long i;

	if (!world().userAccess)
		violate(write ? "unsafe_put_user outside a user-access window"
			      : "unsafe_get_user outside a user-access window");
	might_fault(write ? "unsafe_put_user" : "unsafe_get_user");
	for (i = 0; i < n; i++)
		if (!reachable(u + i, write))
			return -EFAULT;
	for (i = 0; i < n; i++) {
		auto *p = reinterpret_cast<unsigned char *>(u + i);

		if (write)
			*p = k[i];
		else
			k[i] = *p;
	}
	(write ? world().copiedOut : world().copiedIn) += n;
	return 0;
}

} // extern "C"
