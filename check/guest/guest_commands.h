/* SPDX-License-Identifier: GPL-2.0-only */
// Every command code of the driver with its name and words, for the
// in-guest tools (from the test side's list, check/common).
#ifndef KYRA_GUEST_COMMANDS_H
#define KYRA_GUEST_COMMANDS_H

#include "kyra_command_list.h"
#include "kyra_ioctl.h"

namespace guest {

struct Command {
	const char *name;
	unsigned long code;
	unsigned in, out;	/* words of the block read and written */
};

#define KYRA_COMMAND(name, in, out) {"IOCTL_" #name, IOCTL_##name, in, out},
inline const Command commands[] = {KYRA_COMMANDS(KYRA_COMMAND)};
#undef KYRA_COMMAND

// The command with that code, or nullptr for a code the driver does not know.
inline const Command *find_command(unsigned long code)
{
	for (const Command &c : commands)
		if (c.code == code)
			return &c;
	return nullptr;
}

inline bool has_block(unsigned long code)
{
	return code != IOCTL_DISABLE_INTERRUPTS;
}

} // namespace guest

#endif
