// SPDX-License-Identifier: GPL-2.0
// open(), ioctl(), read(), poll() and close() as a test linked with
// kyra_stack_link() sees them (--wrap): a /dev/kyraPCI_ path and the files
// it opened go to the running stack, everything else to the C library.
#include <cstdarg>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "kyra_stack.hpp"

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void *buf, size_t len);
int __real_poll(struct pollfd *fds, nfds_t n, int timeout);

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

ssize_t __wrap_read(int fd, void *buf, size_t len)
{
	kyra_stack::Stack *s = kyra_stack::Stack::current();

	if (s && s->owns(fd))
		return s->read(fd, buf, len);
	return __real_read(fd, buf, len);
}

/* A set with a node in it is answered at once, from the stack alone. */
int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout)
{
	kyra_stack::Stack *s = kyra_stack::Stack::current();
	bool any = false;

	for (nfds_t i = 0; s && i < n; i++)
		any = any || s->owns(fds[i].fd);
	if (!any)
		return __real_poll(fds, n, timeout);
	int ready = 0;
	for (nfds_t i = 0; i < n; i++) {
		unsigned mask = s->owns(fds[i].fd) ? s->poll(fds[i].fd) : 0;
		fds[i].revents = short(mask & (unsigned(fds[i].events) | POLLERR | POLLHUP | POLLNVAL));
		ready += fds[i].revents != 0;
	}
	return ready;
}
}
