// SPDX-License-Identifier: GPL-2.0-only
// Interrupt lines: attached handlers, and raising a line in interrupt
// context (deferred while interrupts are off, as a pending line would be).
#include "kstub_c.hpp"

#include <cerrno>

namespace kstub {

static std::vector<int> run_handlers(unsigned line)
{
	World &w = world();
	std::vector<int> results;
	std::vector<IrqAction> actions;

	for (const IrqAction &a : w.actions)
		if (a.irq == line)
			actions.push_back(a);
	if (actions.empty())
		return results;
	size_t heldBefore = w.held.size();
	w.inIrq = true;
	w.irqsOff = true;
	for (const IrqAction &a : actions) {
		results.push_back(a.handler(int(line), a.dev));
		if (results.back() == IRQ_WAKE_THREAD && !a.thread)
			violate("interrupt handler on line " + std::to_string(line) +
				" woke a thread it does not have");
		else if (results.back() == IRQ_WAKE_THREAD)
			w.threadsWoken.insert({line, a.dev});
		if (w.held.size() != heldBefore)
			violate("interrupt handler on line " + std::to_string(line) +
				" returned with a lock held");
		if (w.rcuDepth)
			violate("interrupt handler returned inside an RCU read section");
	}
	w.inIrq = false;
	w.irqsOff = false;
	return results;
}

// One woken thread in process context, as its kernel thread runs it.
static void run_thread(std::pair<unsigned, void *> t)
{
	World &w = world();

	w.threadsWoken.erase(t);
	for (const IrqAction &a : w.actions) {
		if (a.irq != t.first || a.dev != t.second || !a.thread)
			continue;
		IrqHandler fn = a.thread;
		const size_t held = w.held.size(), mutexes = w.heldMutexes.size();
		const int rcu = w.rcuDepth;
		const std::string name = "interrupt thread of line " + std::to_string(t.first);

		w.threadRuns++;
		fn(int(t.first), t.second);
		if (w.held.size() != held)
			violate(name + " returned with a lock held");
		if (w.heldMutexes.size() != mutexes)
			violate(name + " returned with a mutex held");
		if (w.rcuDepth != rcu)
			violate(name + " returned inside an RCU read section");
		if (w.irqsOff)
			violate(name + " returned with interrupts off");
		return;
	}
}

unsigned run_threads()
{
	World &w = world();
	static bool running;
	unsigned n = 0;

	if (running)
		return 0;
	running = true;
	while (!w.threadsWoken.empty()) {
		run_thread(*w.threadsWoken.begin());
		n++;
	}
	running = false;
	return n;
}

void run_woken_threads()
{
	World &w = world();

	if (!w.holdThreads && !w.entryDepth && !w.inIrq && !w.irqsOff)
		run_threads();
}

std::vector<int> raise(unsigned line)
{
	World &w = world();

	if (w.inIrq || w.irqsOff) {
		w.pendingLines.insert(line);
		return {};
	}
	std::vector<int> results = run_handlers(line);
	run_woken_threads();
	return results;
}

void deliver_pending()
{
	World &w = world();

	while (!w.inIrq && !w.irqsOff && !w.pendingLines.empty()) {
		unsigned line = *w.pendingLines.begin();

		w.pendingLines.erase(w.pendingLines.begin());
		run_handlers(line);
	}
}

} // namespace kstub

using namespace kstub;

extern "C" {

int request_threaded_irq(unsigned int irq, irq_handler_t handler,
			 irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev)
{
	World &w = world();
	int err = 0;

	might_sleep("request_threaded_irq");
	if (!handler && !thread_fn)
		err = -EINVAL;
	else if ((flags & IRQF_SHARED) && !dev)
		err = -EINVAL;
	else if (w.refusedLines.count(irq))
		err = -EBUSY;
	for (const IrqAction &a : w.actions)
		if (!err && a.irq == irq && !(a.flags & flags & IRQF_SHARED))
			err = -EBUSY;
	w.irqEvents.push_back({IrqEvent::Request, irq, dev, err, w.trace.size()});
	if (err)
		return err;
	w.actions.push_back({irq, reinterpret_cast<IrqHandler>(handler),
			     reinterpret_cast<IrqHandler>(thread_fn), flags,
			     name ? name : "", dev});
	return 0;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	World &w = world();

	might_sleep("free_irq");
	/* The kernel lets a woken thread finish its run first. */
	if (w.threadsWoken.count({irq, dev_id}))
		run_thread({irq, dev_id});
	w.irqEvents.push_back({IrqEvent::Free, irq, dev_id, 0, w.trace.size()});
	for (auto it = w.actions.begin(); it != w.actions.end(); ++it)
		if (it->irq == irq && it->dev == dev_id) {
			w.actions.erase(it);
			return nullptr;
		}
	violate("free_irq(" + std::to_string(irq) +
		"): trying to free an interrupt not attached with that device");
	return nullptr;
}

} // extern "C"
