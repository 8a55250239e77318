// SPDX-License-Identifier: GPL-2.0-only
// Processes, their counted identities and signals.  The caller of every
// entry point is world().current.
#include "kstub_c.hpp"

#include <cerrno>

namespace kstub {

Process &add_process(int nr, Cred cred)
{
	World &w = world();

	w.pids.push_back({nr, 1, false, nullptr});
	w.tasks.push_back({nr, false});
	w.pids.back().task = &w.tasks.back();
	w.processes.push_back({nr, cred, true, &w.pids.back(), &w.tasks.back()});
	return w.processes.back();
}

Process &add_thread(int nr, int process)
{
	for (Process &p : world().processes)
		if (p.nr == process && p.alive && !p.group) {
			Process &t = add_process(nr, p.cred);

			t.group = process;
			return t;
		}
	violate("add_thread: no live process " + std::to_string(process));
	return add_process(nr, {});
}

void exit_process(int nr)
{
	for (Process &p : world().processes)
		if (p.nr == nr && p.alive) {
			p.alive = false;
			p.task->reaped = true;
			p.identity->task = nullptr;
			put_pid(p.identity);
			return;
		}
	violate("exit_process: no live process " + std::to_string(nr));
}

pid *pid_of(int nr)
{
	for (Process &p : world().processes)
		if (p.nr == nr && p.alive)
			return p.identity;
	return nullptr;
}

int pid_refs(pid *p)
{
	return p->count - (p->task ? 1 : 0);
}

static bool usable(const pid *p, const char *op)
{
	if (p->freed) {
		violate(std::string(op) + " on the freed struct pid of " +
			std::to_string(p->nr));
		return false;
	}
	return true;
}

static Process *process_of(const task_struct *t)
{
	for (Process &p : world().processes)
		if (p.task == t)
			return &p;
	return nullptr;
}

// The kernel's rule for one process signalling another.
static bool may_signal(const Process &from, const Process &to)
{
	const Cred &c = from.cred, &t = to.cred;

	return from.nr == to.nr || c.euid == t.suid || c.euid == t.uid ||
	       c.uid == t.suid || c.uid == t.uid || c.capKill;
}

} // namespace kstub

using namespace kstub;

extern "C" {

struct pid *find_vpid(int nr)
{
	if (!world().rcuDepth)
		violate("find_vpid outside an RCU read section");
	return pid_of(nr);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!world().rcuDepth)
		violate("pid_task outside an RCU read section");
	if (type != PIDTYPE_PID)
		violate("pid_task for a type other than PIDTYPE_PID");
	if (!pid || !usable(pid, "pid_task"))
		return nullptr;
	return pid->task;
}

struct pid *get_pid(struct pid *pid)
{
	if (pid && usable(pid, "get_pid"))
		pid->count++;
	return pid;
}

void put_pid(struct pid *pid)
{
	if (!pid || !usable(pid, "put_pid"))
		return;
	if (pid->count <= 0) {
		violate("put_pid without a reference");
		return;
	}
	if (--pid->count == 0)
		pid->freed = true;
}

struct task_struct *kstub_current(void)
{
	World &w = world();

	if (!w.current) {
		violate("current with no calling process");
		return nullptr;
	}
	return w.current->task;
}

int task_tgid_vnr(struct task_struct *task)
{
	return task ? task->nr : 0;
}

struct pid *task_tgid(struct task_struct *task)
{
	Process *p = task ? process_of(task) : nullptr;

	if (p && p->group)
		return pid_of(p->group);
	return p ? p->identity : nullptr;
}

kuid_t current_uid(void)
{
	World &w = world();

	return {w.current ? w.current->cred.uid : 0};
}

kuid_t current_euid(void)
{
	World &w = world();

	return {w.current ? w.current->cred.euid : 0};
}

const struct cred *__task_cred(struct task_struct *task)
{
	static struct cred c;
	Process *p = task ? process_of(task) : nullptr;

	if (!world().rcuDepth)
		violate("__task_cred outside an RCU read section");
	if (!p) {
		violate("__task_cred of no task");
		c = {};
		return &c;
	}
	c = {{p->cred.uid}, {p->cred.euid}, {p->cred.suid}};
	return &c;
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	World &w = world();

	if (!p) {
		violate("send_sig to no task");
		return -ESRCH;
	}
	if (p->reaped) {
		violate("send_sig to the task of " + std::to_string(p->nr) +
			", which has been freed");
		return -ESRCH;
	}
	if (!w.rcuDepth)
		violate("send_sig to a task held neither by RCU nor by a reference");
	w.signals.push_back({p->nr, sig, false, priv != 0});
	return 0;
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	World &w = world();

	if (!pid)
		return -ESRCH;
	if (!usable(pid, "kill_pid"))
		return -ESRCH;
	if (sig < 0 || sig > 64)
		return -EINVAL;
	if (!pid->task)
		return -ESRCH;
	Process *target = process_of(pid->task);
	if (!priv) {
		if (!w.current) {
			violate("kill_pid with no calling process");
			return -EPERM;
		}
		if (!may_signal(*w.current, *target))
			return -EPERM;
	}
	// A thread's id signals its process, as kill(2) does.
	if (sig)
		w.signals.push_back({target->group ? target->group : pid->nr, sig,
				     true, priv != 0});
	return 0;
}

} // extern "C"
