// SPDX-License-Identifier: GPL-2.0
// The in-process full stack; see kyra_stack.hpp.
#include <fcntl.h>

#include "kyra_stack.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kstub.hpp"
#include "kyra_command_list.h"
#include "kyra_ioctl.h"

namespace kyra_stack {

namespace {

Stack *g_current;

constexpr uintptr_t kFirstMapped = 4096;
constexpr long kRestartSys = 512;	/* the kernel's ERESTARTSYS */
constexpr unsigned kMaxMinors = KYRA_MAX_BOARDS;

struct Command {
	unsigned long code;
	const char *name;
	unsigned in;
};

#define KYRA_STACK_ROW(name, in, out) { IOCTL_##name, #name, in },
const Command kCommands[] = { KYRA_COMMANDS(KYRA_STACK_ROW) KYRA_SCAN_COMMANDS(KYRA_STACK_ROW) };
#undef KYRA_STACK_ROW

const Command *command_of(unsigned long code)
{
	for (const Command &c : kCommands)
		if (c.code == code)
			return &c;
	return nullptr;
}

} // namespace

// One model on the stand-in's bus: it answers the function's configuration
// space and ports, and turns its line's rising edges into the stand-in's
// interrupts once the model call that raised it has returned.
struct Stack::Board : kstub::Device {
	Stack *stack;
	unsigned index;
	unsigned irq;
	kyra_board model;
	bool raised = false;

	static void raise(kyra_board *b)
	{
		static_cast<Board *>(b->priv)->raised = true;
	}

	static void bad_access(kyra_board *b, const char *what, uint32_t where,
			      uint32_t value)
	{
		Board *me = static_cast<Board *>(b->priv);
		char text[128];

		std::snprintf(text, sizeof(text),
			      "board %u: %s at 0x%x (0x%x) ignored", me->index,
			      what, unsigned(where), unsigned(value));
		me->stack->problems_.push_back(text);
	}

	// Runs the stand-in's handlers for an edge the model raised.
	void deliver_line()
	{
		if (!raised)
			return;
		raised = false;
		kstub::raise(irq);
	}

	uint32_t config_read(int where, int size) override
	{
		return kyra_cfg_read(&model, unsigned(where), unsigned(size));
	}

	void config_write(int where, int size, uint32_t value) override
	{
		kyra_cfg_write(&model, unsigned(where), unsigned(size), value);
	}

	uint16_t port_read(int bar, unsigned off) override
	{
		uint16_t v = bar == 1 ? kyra_bar1_read(&model, off) :
					kyra_bar2_read(&model, off);

		if (stack->options_.onPortRead)
			v = stack->options_.onPortRead(index, bar, off, v);
		deliver_line();
		return v;
	}

	void port_write(int bar, unsigned off, uint16_t value) override
	{
		if (bar == 1)
			kyra_bar1_write(&model, off, value);
		else
			kyra_bar2_write(&model, off, value);
		deliver_line();
	}
};

namespace {

const kyra_board_ops kOps = {
	Stack::Board::raise,
	nullptr,
	Stack::Board::bad_access,
	nullptr,
};

} // namespace

kyra_board_setup Options::default_board(unsigned n)
{
	kyra_board_setup s;

	kyra_board_default_setup(&s);
	s.bar1 = 0xE000 + 0x100 * n;
	s.bar2 = 0xD000 + 0x100 * n;
	s.irq_line = uint8_t(10 + n);
	return s;
}

Stack::Stack(Options options) : options_(std::move(options))
{
	if (g_current)
		std::abort();	/* one stack per process at a time */
	g_current = this;
	kstub::reset();
	kstub::World &w = kstub::world();

	pid_ = options_.pid ? options_.pid : int(::getpid());
	w.current = &kstub::add_process(pid_, {1000, 1000, 1000, false});
	kstub::map_user(reinterpret_cast<const void *>(kFirstMapped),
		       ~uintptr_t(0) - 2 * kFirstMapped, true, true);

	for (const kyra_board_setup &s : options_.boards) {
		auto b = std::make_unique<Board>();
		kstub::PciFunction &f = kstub::add_function();

		b->stack = this;
		b->index = unsigned(boards_.size());
		b->irq = s.irq_line;
		kyra_board_init(&b->model, &s, &kOps, b.get());
		/* The firmware enables I/O decoding, as on a PC. */
		kyra_cfg_write(&b->model, 0x04, 2, 1);
		f.vendor = s.vendor;
		f.device = s.device;
		f.subvendor = s.subvendor;
		f.subsystem = s.subdevice;
		f.bar1 = kyra_cfg_read(&b->model, 0x14, 4);
		f.bar2 = kyra_cfg_read(&b->model, 0x18, 4);
		f.irq = s.irq_line;
		f.model = b.get();
		boards_.push_back(std::move(b));
	}
	for (unsigned m = 0; m < kMaxMinors; m++)
		node(KYRA_NODE_PREFIX + std::to_string(m), m);
	loadResult_ = kstub::load(options_.image ? options_.image :
				  KYRA_STACK_DRIVER_IMAGE);
}

Stack::~Stack()
{
	finish();
	kstub::reset();
	g_current = nullptr;
}

Stack *Stack::current()
{
	return g_current;
}

void Stack::node(const std::string &path, unsigned minor)
{
	nodes_[path] = minor;
}

bool Stack::is_node(const char *path) const
{
	return path && std::strncmp(path, KYRA_NODE_PREFIX,
				    sizeof(KYRA_NODE_PREFIX) - 1) == 0;
}

int Stack::open(const char *path, int flags)
{
	if (options_.trace)
		options_.trace(std::string("open ") + path + " " +
			       std::to_string(flags));
	auto n = nodes_.find(path);
	if (n == nodes_.end() || finished_) {
		errno = ENOENT;
		return -1;
	}
	kstub::Open o = kstub::open_minor(n->second);
	deliver_signals();
	if (o.err) {
		errno = -o.err;
		return -1;
	}
	/* A number no other file has, with the caller's O_NONBLOCK. */
	int fd = ::eventfd(0, EFD_CLOEXEC | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
	if (fd < 0) {
		kstub::release(o.f);
		return -1;
	}
	files_[fd] = o.f;
	return fd;
}

void Stack::trace_call(unsigned long cmd, const void *block)
{
	const Command *c = command_of(cmd);
	auto *w = static_cast<const uint16_t *>(block);
	std::string line;

	if (!options_.trace)
		return;
	if (!c) {
		char text[32];

		std::snprintf(text, sizeof(text), "UNKNOWN 0x%lx", cmd);
		options_.trace(text);
		return;
	}
	line = c->name;
	for (unsigned i = 0; i < c->in && w; i++)
		line += " " + std::to_string(w[i]);
	options_.trace(line);
}

int Stack::ioctl(int fd, unsigned long cmd, void *block)
{
	auto f = files_.find(fd);

	if (f == files_.end()) {
		errno = EBADF;
		return -1;
	}
	trace_call(cmd, block);
	long r = kstub::ioctl(static_cast<kstub::OpenFile *>(f->second),
			      unsigned(cmd), reinterpret_cast<unsigned long>(block));
	deliver_signals();
	if (r < 0) {
		errno = int(-r);
		return -1;
	}
	return int(r);
}

int Stack::close(int fd)
{
	auto f = files_.find(fd);

	if (f == files_.end()) {
		errno = EBADF;
		return -1;
	}
	if (options_.trace)
		options_.trace("close");
	auto *file = static_cast<kstub::OpenFile *>(f->second);
	files_.erase(f);
	::close(fd);
	int r = kstub::release(file);
	deliver_signals();
	if (r < 0) {
		errno = -r;
		return -1;
	}
	return 0;
}

ssize_t Stack::read(int fd, void *buf, size_t len)
{
	auto f = files_.find(fd);

	if (f == files_.end()) {
		errno = EBADF;
		return -1;
	}
	if (options_.trace)
		options_.trace("read " + std::to_string(len));
	/* O_NONBLOCK as fcntl() set it on the number this file has. */
	bool nonblocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
	long r = kstub::read(static_cast<kstub::OpenFile *>(f->second), buf, len, nonblocking);
	deliver_signals();
	if (r == -kRestartSys)
		r = -EINTR;	/* a wait nothing in the stack's time would end */
	if (r < 0) {
		errno = int(-r);
		return -1;
	}
	return r;
}

unsigned Stack::poll(int fd)
{
	auto f = files_.find(fd);

	return f == files_.end() ? 0 : kstub::poll(static_cast<kstub::OpenFile *>(f->second)).mask;
}

uint64_t Stack::now() const
{
	return kstub::world().now;
}

void Stack::advance(uint64_t ns)
{
	run_until(kstub::world().now + ns);
}

// Each board's events at their own times, in order; a signal handler that
// moves the clock on (through advance()) is welcome: the loop rereads it.
void Stack::run_until(uint64_t t)
{
	kstub::World &w = kstub::world();

	for (;;) {
		Board *next = nullptr;
		uint64_t first = t;

		for (auto &b : boards_) {
			uint64_t at;

			if (kyra_board_next_event(&b->model, &at) && at <= first) {
				first = at;
				next = b.get();
			}
		}
		if (!next)
			break;
		w.now = std::max(w.now, first);
		kyra_board_advance(&next->model, w.now);
		next->deliver_line();
		deliver_signals();
	}
	w.now = std::max(w.now, t);
	for (auto &b : boards_) {
		kyra_board_advance(&b->model, w.now);
		b->deliver_line();
	}
	deliver_signals();
}

void Stack::deliver_signals()
{
	kstub::World &w = kstub::world();

	/* The cursor moves first: a handler may come back in here. */
	while (signalsSeen_ < w.signals.size()) {
		kstub::Signal s = w.signals[signalsSeen_++];

		if (s.nr != pid_ || s.sig == 0)
			continue;
		sent_++;
		if (options_.loseEvery && sent_ % options_.loseEvery == 0) {
			lost_++;
			continue;
		}
		delivered_++;
		std::raise(s.sig);
	}
}

kyra_board &Stack::board(unsigned n)
{
	return boards_.at(n)->model;
}

std::vector<std::string> Stack::finish()
{
	if (finished_)
		return problems_;
	finished_ = true;
	std::map<int, void *> open;

	open.swap(files_);
	for (auto &f : open)
		::close(f.first);	/* the numbers only; not wrapped: not ours now */
	kstub::finish();	/* closes the files, as the process end would */
	for (const std::string &v : kstub::world().violations)
		problems_.push_back("stand-in: " + v);
	return problems_;
}

} // namespace kyra_stack
