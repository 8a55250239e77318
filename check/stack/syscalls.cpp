// SPDX-License-Identifier: GPL-2.0
// open(), ioctl() and close() as a test linked with kyra_stack_link() sees
// them (--wrap): a /dev/kyraPCI_ path and the files it opened go to the
// running stack, everything else to the C library.
#include <cstdarg>

#include <fcntl.h>

#include "kyra_stack.hpp"

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);

int __wrap_open(const char *path, int flags, ...)
{
	kyra_stack::Stack *s = kyra_stack::Stack::current();
	mode_t mode = 0;

	if (flags & (O_CREAT | O_TMPFILE)) {
		va_list args;

		va_start(args, flags);
		mode = va_arg(args, mode_t);
		va_end(args);
	}
	if (s && s->is_node(path))
		return s->open(path, flags);
	return __real_open(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
	kyra_stack::Stack *s = kyra_stack::Stack::current();
	va_list args;

	va_start(args, request);
	void *arg = va_arg(args, void *);
	va_end(args);
	if (s && s->owns(fd))
		return s->ioctl(fd, request, arg);
	return __real_ioctl(fd, request, arg);
}

int __wrap_close(int fd)
{
	kyra_stack::Stack *s = kyra_stack::Stack::current();

	if (s && s->owns(fd))
		return s->close(fd);
	return __real_close(fd);
}
}
