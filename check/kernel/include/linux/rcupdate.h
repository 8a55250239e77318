/* SPDX-License-Identifier: GPL-2.0 */
/* Stand-in: RCU read sections, counted so that look-ups outside one are flagged. */
#ifndef _KSTUB_LINUX_RCUPDATE_H
#define _KSTUB_LINUX_RCUPDATE_H

void rcu_read_lock(void);
void rcu_read_unlock(void);

#endif
