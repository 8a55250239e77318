/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in: module entry points, metadata and reference counting.
 *
 * As in a real module, module_init/module_exit make init_module and
 * cleanup_module aliases of the driver's functions; the stand-in's loader
 * finds them by those names in the driver's shared object.  The metadata
 * strings are exported as kstub_modinfo_<tag> for the same loader.
 */
#ifndef _KSTUB_LINUX_MODULE_H
#define _KSTUB_LINUX_MODULE_H

#include "types.h"
#include "init.h"

struct module;				/* owned by the stand-in */
extern struct module __this_module;	/* the driver under test */
#define THIS_MODULE (&__this_module)

bool try_module_get(struct module *module);
void module_put(struct module *module);

#define module_init(initfn)						\
	static inline initcall_t __maybe_unused __inittest(void)	\
	{ return initfn; }						\
	int init_module(void) __attribute__((alias(#initfn)))

#define module_exit(exitfn)						\
	static inline exitcall_t __maybe_unused __exittest(void)	\
	{ return exitfn; }						\
	void cleanup_module(void) __attribute__((alias(#exitfn)))

#define MODULE_INFO(tag, info) \
	const char kstub_modinfo_##tag[] __attribute__((used)) = info
#define MODULE_LICENSE(_s)		MODULE_INFO(license, _s)
#define MODULE_DESCRIPTION(_s)		MODULE_INFO(description, _s)
#define MODULE_VERSION(_s)		MODULE_INFO(version, _s)
#define MODULE_AUTHOR(_s)		MODULE_INFO(author, _s)
/* The table the module's aliases come from, for the loader to read. */
#define MODULE_DEVICE_TABLE(type, name) \
	const void *const kstub_device_table_##type __attribute__((used)) = (name)

#endif
