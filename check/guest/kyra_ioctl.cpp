// SPDX-License-Identifier: GPL-2.0-only
// kyra_ioctl NODE COMMAND [WORD...] [, COMMAND [WORD...]]...
//
// Issues commands on one open of a device node and prints, per command,
// the words of the block that the command may have written (all words
// given, at least one).  COMMAND is a name (IOCTL_READ_REGISTER) or a
// number; words are decimal or 0x-hexadecimal.  Exits 1 at the first
// command that fails, printing its error.  A tool for the shell suites.
#include "guest_check.h"
#include "guest_commands.h"

namespace {

bool parse_code(const char *text, unsigned long *code)
{
	for (const guest::Command &c : guest::commands) {
		if (std::strcmp(text, c.name) == 0) {
			*code = c.code;
			return true;
		}
	}
	char *end;
	*code = std::strtoul(text, &end, 0);
	return *text && !*end;
}

int usage()
{
	std::fprintf(stderr, "usage: kyra_ioctl NODE COMMAND [WORD...] [, COMMAND [WORD...]]...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return usage();
	const int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		std::fprintf(stderr, "kyra_ioctl: open %s: %s\n", argv[1], std::strerror(errno));
		return 1;
	}
	int i = 2;
	while (i < argc) {
		unsigned long code;
		if (!parse_code(argv[i], &code)) {
			std::fprintf(stderr, "kyra_ioctl: unknown command %s\n", argv[i]);
			return 2;
		}
		const char *name = argv[i++];
		uint16_t block[KYRA_BLOCK_WORDS_MAX] = {0};
		unsigned words = 0;
		for (; i < argc && std::strcmp(argv[i], ",") != 0; ++i) {
			if (words == KYRA_BLOCK_WORDS_MAX)
				return usage();
			block[words++] = static_cast<uint16_t>(std::strtoul(argv[i], nullptr, 0));
		}
		if (i < argc)
			++i; // the separator
		const int err = guest::command(fd, code, guest::has_block(code) ? block : nullptr);
		if (err) {
			std::fprintf(stderr, "kyra_ioctl: %s: %s\n", name, std::strerror(err));
			return 1;
		}
		const unsigned shown = words ? words : 1;
		for (unsigned w = 0; w < shown; ++w)
			std::printf(w ? " %u" : "%u", block[w]);
		std::printf("\n");
	}
	close(fd);
	return 0;
}
