/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Model of one KYRA-PCI board: its PCI 9030 bridge (configuration space,
 * VPD, the local registers with INTCSR) and the board behind it (register
 * file, DAC, two ADCs, digital I/O, timer), wired to the loopback stub,
 * with a signal source per ADC input that can replace the wiring.
 *
 * Plain C for the kernel module and for user-space tests: no OS calls,
 * no floating point, no allocation.  The caller owns the struct, drives
 * the clock with kyra_board_advance() and serialises all calls for one
 * board.  The interrupt line and bad accesses reach the caller through
 * struct kyra_board_ops.  board/README.md describes the register map.
 */
#ifndef KYRA_MODEL_H
#define KYRA_MODEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The board's hardware as the model implements it.  The product code has
 * its own definition (include/kyra_regs.h); this copy is kept apart on
 * purpose, as the independent description the tests hold the driver and
 * the libraries against.  Where a name is the same in both, so is the value.
 */
/* PCI identity */
#define KYRA_PCI_VENDOR		0x10B5
#define KYRA_PCI_DEVICE		0x9030
#define KYRA_PCI_SUBVENDOR	0xE1C5
#define KYRA_PCI_SUBDEVICE	0x0208
#define KYRA_PCI_CLASS		0x118000	/* other data acquisition */
#define KYRA_PCI_REVISION	0x01

#define KYRA_CFG_SIZE		256
#define KYRA_BAR1_SIZE		128		/* bridge local registers, I/O */
#define KYRA_BAR2_SIZE		16		/* board ports, I/O */

/* Configuration-space offsets beyond the standard header */
#define KYRA_CFG_VPD_CAP	0x4C		/* capability id 3, last in list */
#define KYRA_CFG_VPD_ADDR	0x4E
#define  KYRA_VPD_F		0x8000		/* read: data ready; write: busy */
#define  KYRA_VPD_ADDR_MASK	0x7FFF
#define KYRA_CFG_VPD_DATA	0x50
#define KYRA_VPD_SIZE		256		/* EEPROM bytes, addresses wrap */
#define KYRA_VPD_SERIAL		0xCE		/* five ASCII digits */

/* Bridge local registers (BAR1 offsets) */
#define KYRA_INTCSR		0x4C
#define  KYRA_INTCSR_LINT1_EN		0x0001
#define  KYRA_INTCSR_LINT1_POL		0x0002
#define  KYRA_INTCSR_LINT1_STAT		0x0004	/* read only */
#define  KYRA_INTCSR_LINT2_EN		0x0008
#define  KYRA_INTCSR_LINT2_POL		0x0010
#define  KYRA_INTCSR_LINT2_STAT		0x0020	/* read only, never set */
#define  KYRA_INTCSR_PCI_EN		0x0040
#define  KYRA_INTCSR_SOFT		0x0080
#define  KYRA_INTCSR_LINT1_EDGE		0x0100
#define  KYRA_INTCSR_LINT2_EDGE		0x0200
#define  KYRA_INTCSR_LINT1_CLR		0x0400	/* write 1, reads 0 */
#define  KYRA_INTCSR_LINT2_CLR		0x0800	/* write 1, reads 0 */
#define  KYRA_INTCSR_STORED		0x03DB

/* Board ports (BAR2 offsets); 0 to 7 are not decoded */
#define KYRA_PORT_INTERRUPT	8
#define  KYRA_INT_TIMER			0x0001
#define KYRA_PORT_TIMER		10
#define KYRA_PORT_RA		12
#define KYRA_PORT_RD		14

/* Register file */
#define KYRA_REG_ID		0
#define  KYRA_ID_WORD			0x1A01
#define KYRA_REG_CONTROL	1
#define  KYRA_CTL_DI_GROUPS		0x000F	/* input group k enable, bit k */
#define  KYRA_CTL_TIMER_IRQ		0x0100
#define  KYRA_CTL_TIMER_RUN		0x2000
#define  KYRA_CTL_TIMER_DIV		0x4000	/* 1: period reg 18, 0: reg 2 */
#define  KYRA_CTL_DI_ENABLE		0x8000
#define KYRA_REG_TIMER_CMP	2
#define KYRA_REG_DAC_DATA	3
#define KYRA_REG_DAC_FUNC	4
#define  KYRA_DAC_FN_CLR_CODE		1
#define  KYRA_DAC_FN_SOFT_CLR		2
#define  KYRA_DAC_FN_RANGE_B		10
#define  KYRA_DAC_FN_RANGE_A		12
#define  KYRA_DAC_FN_RESET		15
#define KYRA_REG_DAC_CTL	5
#define  KYRA_DAC_CTL_EXECUTE		0x08
#define  KYRA_DAC_CTL_DATA		0x80	/* | 0x10 rewrite | channel */
#define  KYRA_DAC_CTL_OFFSET		0x40	/* | channel */
#define  KYRA_DAC_CTL_GAIN		0x20	/* | channel */
#define  KYRA_DAC_STAT_BUSY		0x80
#define  KYRA_DAC_RANGE_A_20V		0x1000	/* span 20 V, else 10 V */
#define  KYRA_DAC_RANGE_B_UNIPOLAR	0x0100	/* 0..span, else +/- span/2 */
#define KYRA_REG_ADC1_DATA	6
#define KYRA_REG_ADC1_CTL	7
#define KYRA_REG_DO0		8		/* 8 + r: channels 8r+1 .. 8r+8 */
#define KYRA_REG_DI0		9		/* 9 + 2k: channels 16k+1 .. 16k+16 */
#define KYRA_REG_ADC2_DATA	16
#define KYRA_REG_ADC2_CTL	17
#define  KYRA_ADC_CMD_RANGE_47		0x10
#define  KYRA_ADC_CMD_RANGE_03		0x20
#define  KYRA_ADC_CMD_CHANNEL		0x40
#define  KYRA_ADC_CMD_START		0x80
#define  KYRA_ADC_STATE_BUSY		0x8000	/* | command in progress */
#define  KYRA_ADC_CODE_MASK		0x1FFF
#define KYRA_REG_TIMER_DIV	18
#define KYRA_REG_SELECT		20
#define KYRA_REG_DAC_CONFIG	32
#define KYRA_REG_ADC_CONFIG	33
#define KYRA_REG_MODE		48
#define KYRA_REG_BLOCK1		57		/* 57, 59, 61, 63 */
#define KYRA_REG_BLOCK2		73
#define KYRA_REG_BLOCK3		89
#define KYRA_REG_96		96
#define KYRA_REG_TIMER_RESET	117
#define  KYRA_TIMER_RESET_CODE		10
#define KYRA_REG_IOCFG_OUT	120		/* 120 + g: output flags */
#define KYRA_REG_IOCFG_PRESENT	124		/* 124 + g: presence flags */
#define KYRA_NREGS		128

#define KYRA_TICK_NS		1000		/* the timer's 1 MHz time base */
#define KYRA_DAC_CODE_MAX	16383
#define KYRA_ADC_CODE_MAX	8191
#define KYRA_UNWIRED		(-1)

/*
 * A signal source on one ADC input: a function of the board's clock that
 * replaces the input's wiring (KYRA_SIG_WIRED keeps it).  Integers only:
 * board/README.md gives the exact definition, which kyra_signal_uv()
 * computes.  Set the first five fields (or parse a text), then call
 * kyra_signal_prepare(), which derives the rest.
 */
enum kyra_signal_kind {
	KYRA_SIG_WIRED,			/* the input's wiring (loopback stub) */
	KYRA_SIG_DC,			/* offset_uv */
	KYRA_SIG_SINE,
	KYRA_SIG_SAW,			/* rising from offset - amp to offset + amp */
	KYRA_SIG_SQUARE,		/* offset + amp, then offset - amp */
	KYRA_SIG_NOISE,			/* uniform in offset +/- amp, per ns */
	KYRA_SIG_KINDS
};

#define KYRA_SIG_UV_MAX		20000000	/* |offset|, amp: 20 V */
#define KYRA_SIG_MHZ_MAX	1000000000u	/* 1 MHz, in mHz */
#define KYRA_SIG_MDEG_END	360000u		/* phase below 360 degrees */

struct kyra_signal {
	uint32_t kind;			/* enum kyra_signal_kind */
	int32_t offset_uv;		/* centre; a DC source's level */
	int32_t amp_uv;			/* 0 to KYRA_SIG_UV_MAX */
	uint32_t freq_mhz;		/* millihertz, to KYRA_SIG_MHZ_MAX */
	uint32_t phase_mdeg;		/* millidegrees, below KYRA_SIG_MDEG_END */
	uint64_t seed;			/* noise */
	/* derived by kyra_signal_prepare() */
	uint64_t step;			/* phase per ns, 2^-64 cycle */
	uint32_t step_lo;		/* and its next 32 bits */
	uint32_t phase0;		/* phase at time 0, 2^-32 cycle */
};

struct kyra_board;

struct kyra_board_ops {
	/* The board's interrupt line goes active / inactive. */
	void (*raise)(struct kyra_board *b);
	void (*lower)(struct kyra_board *b);
	/* An access the board does not decode; it has been ignored. */
	void (*bad_access)(struct kyra_board *b, const char *what,
			   uint32_t where, uint32_t value);
	/*
	 * A VPD operation starts (addr: the address word written, KYRA_VPD_F
	 * set for a write): true makes the EEPROM never answer it, so the
	 * flag never changes, as setup.vpd_fault does for every operation.
	 * Optional.
	 */
	bool (*vpd_fault)(struct kyra_board *b, uint16_t addr);
};

/* What a board is built with; kyra_board_default_setup() gives the stub. */
struct kyra_board_setup {
	uint16_t vendor, device, subvendor, subdevice;
	uint32_t bar1, bar2;		/* I/O bases at power-up */
	uint8_t irq_line, irq_pin;	/* pin 0: no interrupt */
	uint32_t serial;		/* five digits, 0 to 99999 */
	unsigned int vpd_polls;		/* address reads before completion */
	bool vpd_fault;			/* VPD never completes */
	unsigned int busy_reads;	/* status reads showing busy */
	uint16_t id;			/* what register 0 reads */
	uint16_t dac_config, adc_config;
	uint16_t iocfg[8];		/* registers 120 to 127 */
	int8_t adc_source[2][8];	/* DAC channel per ADC input */
	int32_t adc_input_uv[2][8];	/* on an input no DAC channel drives */
	bool dac_stuck, adc_stuck[2];	/* fault: never leaves busy */
	uint8_t di_source[64];		/* output channel per input, 0 none */
};

struct kyra_board_adc {
	uint16_t data;			/* last word written to the data reg */
	uint16_t result;		/* what the data register reads */
	uint16_t pending;		/* result of the conversion under way */
	uint16_t command;		/* code in progress */
	unsigned int busy;		/* state reads left showing busy */
	uint8_t range[8];
	uint8_t channel, mode;
	bool coding;			/* 1: offset binary, 0: two's compl. */
};

struct kyra_board {
	struct kyra_board_setup setup;
	const struct kyra_board_ops *ops;
	void *priv;
	uint64_t now;			/* ns, from the caller's clock */

	/* configuration space */
	uint16_t command;
	uint8_t cache_line, latency, irq_line;
	uint32_t bar1, bar2;
	uint16_t vpd_addr;		/* address word as it reads */
	uint32_t vpd_data;
	bool vpd_pending;		/* an operation the EEPROM answers */
	unsigned int vpd_wait;
	uint8_t vpd[KYRA_VPD_SIZE];

	/* bridge */
	uint16_t local[KYRA_BAR1_SIZE / 2];	/* plain local registers */
	uint16_t intcsr;		/* stored bits of the low half */
	bool lint1_latch;
	bool line;			/* INTx asserted (level: until acknowledged) */
	uint64_t raised;		/* low-to-high changes of the line */
	bool gone;			/* removed: answers nothing, drives nothing */
	uint64_t intcsr_writes;

	/* board */
	uint16_t ra;
	uint16_t store[KYRA_NREGS];	/* plain storage registers */
	uint16_t control, timer_cmp, timer_div, timer_reset;
	uint16_t timer_count;		/* what the timer port reads */
	uint16_t int_flags;		/* what the interrupt port reads */
	bool timer_on;
	uint64_t timer_next;		/* ns of the next timer event */
	uint64_t timer_start;		/* ns of the latest start of the timer */
	uint64_t hold;			/* ns of the track-and-hold's latest latch */

	uint16_t dac_data, dac_func, dac_range_a, dac_range_b;
	uint16_t dac_clear_code;
	uint16_t dac_code[8], dac_offset[8], dac_gain[8];
	unsigned int dac_busy;

	struct kyra_board_adc adc[2];
	struct kyra_signal signal[2][8];	/* per ADC and input */
	uint8_t do_latch[8];		/* output levels, one byte per reg */
};

void kyra_board_default_setup(struct kyra_board_setup *s);
void kyra_board_init(struct kyra_board *b, const struct kyra_board_setup *s,
		     const struct kyra_board_ops *ops, void *priv);

/* PCI configuration space: size 1, 2 or 4, naturally aligned. */
uint32_t kyra_cfg_read(struct kyra_board *b, unsigned int off,
		       unsigned int size);
void kyra_cfg_write(struct kyra_board *b, unsigned int off, unsigned int size,
		    uint32_t value);

/* Which region decodes an I/O port: 1 (BAR1), 2 (BAR2) or 0; *off set. */
int kyra_board_decode(const struct kyra_board *b, unsigned int port,
		      unsigned int *off);

/* 16-bit accesses at an offset of BAR1 or BAR2. */
uint16_t kyra_bar1_read(struct kyra_board *b, unsigned int off);
void kyra_bar1_write(struct kyra_board *b, unsigned int off, uint16_t value);
uint16_t kyra_bar2_read(struct kyra_board *b, unsigned int off);
void kyra_bar2_write(struct kyra_board *b, unsigned int off, uint16_t value);

/*
 * The board goes (surprise removal, link down) or comes back: while gone
 * no port or configuration access reaches it (ports read all ones, the
 * configuration space too) and it does not drive its interrupt line; its
 * state is kept for its return.
 */
void kyra_board_set_gone(struct kyra_board *b, bool gone);

/* Runs the board's clock up to now (ns; never backwards). */
void kyra_board_advance(struct kyra_board *b, uint64_t now);
/* The time of the next event that changes what the board shows. */
bool kyra_board_next_event(const struct kyra_board *b, uint64_t *at);
/* ns between two timer events as the timer is set now. */
uint64_t kyra_timer_period(const struct kyra_board *b);

/* A register's value as a read would give it, without side effects. */
uint16_t kyra_board_peek(const struct kyra_board *b, uint16_t reg);
/* INTCSR as it reads now. */
uint32_t kyra_board_intcsr(const struct kyra_board *b);
/* The voltage of a DAC output in microvolts. */
int32_t kyra_dac_output_uv(const struct kyra_board *b, unsigned int channel);

/*
 * The board time (ns) at which a conversion started now samples its
 * input: while the timer runs, the track-and-hold's latest latch (the
 * timer's start or its latest period end); otherwise now.
 */
uint64_t kyra_board_sample_time(const struct kyra_board *b);
/* The voltage on ADC k's input ch that a conversion started now samples. */
int32_t kyra_adc_input_uv(const struct kyra_board *b, unsigned int k,
			  unsigned int ch);
/* The 13-bit code of uv in ADC range 0-3, offset binary or two's compl. */
uint16_t kyra_adc_code(int64_t uv, unsigned int range, bool offset_binary);

/* Derives a signal's step and phase from its settings. */
void kyra_signal_prepare(struct kyra_signal *s);
/* A prepared signal's value at board time t_ns, in microvolts. */
int32_t kyra_signal_uv(const struct kyra_signal *s, uint64_t t_ns);
/*
 * Parses "kind[:key=value,...]" of len bytes (board/README.md), prepared;
 * 0, or -1 with *why naming the fault (s is then left as it was).
 */
int kyra_signal_parse(struct kyra_signal *s, const char *text,
		      unsigned int len, const char **why);
/*
 * Writes a signal as kyra_signal_parse() reads it, NUL-terminated, in
 * at most size bytes (KYRA_SIGNAL_TEXT_MAX always suffices); the length.
 */
#define KYRA_SIGNAL_TEXT_MAX	96
unsigned int kyra_signal_format(const struct kyra_signal *s, char *buf,
				unsigned int size);

/*
 * Which inputs an assignment "[board.]adc.channel=spec" names: board -1
 * for "*" (with_board), adc_mask bit k for ADC k + 1, ch_mask bit c for
 * input c; "*" in a place names all.
 */
struct kyra_signal_target {
	int board;
	uint8_t adc_mask, ch_mask;
};

/*
 * Parses one assignment of len bytes: with_board, "board.adcN.ch=spec",
 * else "adcN.ch=spec"; 0, or -1 with *why.
 */
int kyra_signal_parse_assign(const char *text, unsigned int len,
			     bool with_board, struct kyra_signal_target *t,
			     struct kyra_signal *s, const char **why);
/* Sets the signal of each input t names (its board is the caller's). */
void kyra_board_set_signals(struct kyra_board *b,
			    const struct kyra_signal_target *t,
			    const struct kyra_signal *s);

#ifdef __cplusplus
}
#endif

#endif /* KYRA_MODEL_H */
