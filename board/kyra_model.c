// SPDX-License-Identifier: GPL-2.0
/*
 * Model of one KYRA-PCI board; see kyra_model.h and board/README.md.
 */
#include "kyra_model.h"

#define KYRA_CMD_WRITABLE	0x0143	/* I/O, memory, parity, SERR */
#define KYRA_STATUS		0x0290	/* caps list, fast b2b, DEVSEL medium */
#define KYRA_HEADER_TYPE	0x00

#define KYRA_UV_PER_V		1000000

static void kyra_bad(struct kyra_board *b, const char *what, uint32_t where,
		     uint32_t value)
{
	if (b->ops && b->ops->bad_access)
		b->ops->bad_access(b, what, where, value);
}

/* floor((a * m + add) / d) for d > 0 without a 64-bit division. */
static uint64_t kyra_muldiv(uint64_t a, uint32_t m, uint64_t add, uint32_t d)
{
	uint64_t n = a * m + add;
	uint64_t q = 0, r = 0;
	int i;

	for (i = 63; i >= 0; i--) {
		r = (r << 1) | ((n >> i) & 1);
		if (r >= d) {
			r -= d;
			q |= (uint64_t)1 << i;
		}
	}
	return q;
}

/* --- interrupt line ---------------------------------------------------- */

static bool kyra_lint1_status(const struct kyra_board *b)
{
	/*
	 * The board pulses local interrupt 1; only the edge latch holds a
	 * pulse, so in level mode the input always reads inactive.
	 */
	return (b->intcsr & KYRA_INTCSR_LINT1_EDGE) && b->lint1_latch;
}

static void kyra_update_line(struct kyra_board *b)
{
	bool line = !b->gone && kyra_lint1_status(b) &&
		    (b->intcsr & KYRA_INTCSR_LINT1_EN) &&
		    (b->intcsr & KYRA_INTCSR_PCI_EN);

	if (line == b->line)
		return;
	b->line = line;
	if (line) {
		b->raised++;
		if (b->ops && b->ops->raise)
			b->ops->raise(b);
	} else if (b->ops && b->ops->lower) {
		b->ops->lower(b);
	}
}

static void kyra_lint1_pulse(struct kyra_board *b)
{
	if (b->intcsr & KYRA_INTCSR_LINT1_EDGE)
		b->lint1_latch = true;
	kyra_update_line(b);
}

void kyra_board_set_gone(struct kyra_board *b, bool gone)
{
	b->gone = gone;
	kyra_update_line(b);
}

uint32_t kyra_board_intcsr(const struct kyra_board *b)
{
	uint32_t v = (uint32_t)b->local[(KYRA_INTCSR + 2) / 2] << 16;

	v |= b->intcsr & KYRA_INTCSR_STORED;
	if (kyra_lint1_status(b))
		v |= KYRA_INTCSR_LINT1_STAT;
	return v;
}

static void kyra_board_intcsr_write(struct kyra_board *b, uint16_t value)
{
	b->intcsr_writes++;
	b->intcsr = value & KYRA_INTCSR_STORED;
	if (value & KYRA_INTCSR_LINT1_CLR)
		b->lint1_latch = false;
	kyra_update_line(b);
}

/* --- timer ------------------------------------------------------------- */

uint64_t kyra_timer_period(const struct kyra_board *b)
{
	uint32_t ticks = (b->control & KYRA_CTL_TIMER_DIV) ?
			 b->timer_div : b->timer_cmp;

	return ((uint64_t)ticks + 1) * KYRA_TICK_NS;
}

static void kyra_timer_events(struct kyra_board *b, uint64_t n)
{
	if (!(b->control & KYRA_CTL_TIMER_IRQ) || !n)
		return;
	b->timer_count = (uint16_t)(b->timer_count + n);
	b->int_flags |= KYRA_INT_TIMER;
	kyra_lint1_pulse(b);
}

void kyra_board_advance(struct kyra_board *b, uint64_t now)
{
	uint64_t period, n;

	if (now < b->now)
		return;
	if (b->timer_on && b->timer_next <= now) {
		period = kyra_timer_period(b);
		/* All events up to now; they merge in the edge latch. */
		n = kyra_muldiv(now - b->timer_next, 1, 0, (uint32_t)period) + 1;
		b->timer_next += n * period;
		kyra_timer_events(b, n);
	}
	b->now = now;
}

bool kyra_board_next_event(const struct kyra_board *b, uint64_t *at)
{
	if (!b->timer_on || !(b->control & KYRA_CTL_TIMER_IRQ))
		return false;
	*at = b->timer_next;
	return true;
}

static void kyra_control_write(struct kyra_board *b, uint16_t value)
{
	uint16_t mode = KYRA_CTL_TIMER_RUN | KYRA_CTL_TIMER_DIV;
	bool restart = (value & KYRA_CTL_TIMER_RUN) &&
		       (!b->timer_on || ((value ^ b->control) & mode));

	b->control = value;
	b->timer_on = value & KYRA_CTL_TIMER_RUN;
	if (restart)
		b->timer_next = b->now + kyra_timer_period(b);
}

/* --- DAC --------------------------------------------------------------- */

static void kyra_dac_reset(struct kyra_board *b)
{
	int i;

	b->dac_range_a = 0;
	b->dac_range_b = 0;
	b->dac_clear_code = 0x2000;
	for (i = 0; i < 8; i++) {
		b->dac_code[i] = 0x2000;
		b->dac_offset[i] = 0x2000;
		b->dac_gain[i] = 0x3FFF;
	}
}

int32_t kyra_dac_output_uv(const struct kyra_board *b, unsigned int channel)
{
	uint32_t span = (b->dac_range_a & KYRA_DAC_RANGE_A_20V) ?
			20 * KYRA_UV_PER_V : 10 * KYRA_UV_PER_V;
	int32_t uv;

	uv = (int32_t)kyra_muldiv(b->dac_code[channel & 7], span,
				  KYRA_DAC_CODE_MAX / 2, KYRA_DAC_CODE_MAX);
	if (!(b->dac_range_b & KYRA_DAC_RANGE_B_UNIPOLAR))
		uv -= (int32_t)(span / 2);
	return uv;
}

static void kyra_dac_execute(struct kyra_board *b)
{
	int i;

	switch (b->dac_func) {
	case KYRA_DAC_FN_CLR_CODE:
		b->dac_clear_code = b->dac_data & KYRA_DAC_CODE_MAX;
		break;
	case KYRA_DAC_FN_SOFT_CLR:
		for (i = 0; i < 8; i++)
			b->dac_code[i] = b->dac_clear_code;
		break;
	case KYRA_DAC_FN_RANGE_B:
		b->dac_range_b = b->dac_data;
		break;
	case KYRA_DAC_FN_RANGE_A:
		b->dac_range_a = b->dac_data;
		break;
	case KYRA_DAC_FN_RESET:
		kyra_dac_reset(b);
		break;
	default:
		kyra_bad(b, "DAC function", b->dac_func, KYRA_DAC_CTL_EXECUTE);
		break;
	}
}

static void kyra_dac_control(struct kyra_board *b, uint16_t value)
{
	unsigned int ch = value & 7;

	if (b->dac_busy) {
		kyra_bad(b, "DAC control while busy", KYRA_REG_DAC_CTL, value);
		return;
	}
	if (value == KYRA_DAC_CTL_EXECUTE)
		kyra_dac_execute(b);
	else if ((value & 0xFFE8) == KYRA_DAC_CTL_DATA)
		b->dac_code[ch] = b->dac_data & KYRA_DAC_CODE_MAX;
	else if ((value & 0xFFF8) == KYRA_DAC_CTL_OFFSET)
		b->dac_offset[ch] = b->dac_data & KYRA_DAC_CODE_MAX;
	else if ((value & 0xFFF8) == KYRA_DAC_CTL_GAIN)
		b->dac_gain[ch] = b->dac_data & KYRA_DAC_CODE_MAX;
	else
		kyra_bad(b, "DAC control", KYRA_REG_DAC_CTL, value);
}

/* --- ADC --------------------------------------------------------------- */

static const uint32_t kyra_adc_span_uv[4] = {
	20 * KYRA_UV_PER_V, 10 * KYRA_UV_PER_V, 5 * KYRA_UV_PER_V,
	10 * KYRA_UV_PER_V,
};

static const uint32_t kyra_adc_offset_uv[4] = {
	10 * KYRA_UV_PER_V, 5 * KYRA_UV_PER_V, 5 * KYRA_UV_PER_V / 2, 0,
};

static uint16_t kyra_adc_sample(const struct kyra_board *b, unsigned int k)
{
	const struct kyra_board_adc *adc = &b->adc[k];
	int src = b->setup.adc_source[k][adc->channel];
	uint32_t span = kyra_adc_span_uv[adc->range[adc->channel]];
	int64_t x = kyra_adc_offset_uv[adc->range[adc->channel]];
	uint16_t code;

	if (src >= 0 && src < 8)
		x += kyra_dac_output_uv(b, (unsigned int)src);
	else
		x += b->setup.adc_input_uv[k][adc->channel];
	/* Nearest code, clipped at both ends of the range. */
	if (x <= 0)
		code = 0;
	else if (x >= span)
		code = KYRA_ADC_CODE_MAX;
	else
		code = (uint16_t)kyra_muldiv((uint64_t)x, 8192, span / 2, span);
	if (code > KYRA_ADC_CODE_MAX)
		code = KYRA_ADC_CODE_MAX;
	if (!adc->coding)
		code ^= 0x1000;
	return code;
}

static void kyra_board_adc_command(struct kyra_board *b, unsigned int k,
			     uint16_t value)
{
	struct kyra_board_adc *adc = &b->adc[k];
	uint16_t reg = k ? KYRA_REG_ADC2_CTL : KYRA_REG_ADC1_CTL;
	unsigned int i, base;

	if (adc->busy) {
		kyra_bad(b, "ADC command while busy", reg, value);
		return;
	}
	switch (value) {
	case KYRA_ADC_CMD_RANGE_03:
	case KYRA_ADC_CMD_RANGE_47:
		base = value == KYRA_ADC_CMD_RANGE_03 ? 0 : 4;
		for (i = 0; i < 4; i++)
			adc->range[base + i] = (adc->data >> (10 - 2 * i)) & 3;
		break;
	case KYRA_ADC_CMD_CHANNEL:
		adc->channel = (adc->data >> 9) & 7;
		adc->mode = (adc->data >> 7) & 3;
		adc->coding = (adc->data >> 4) & 1;
		break;
	case KYRA_ADC_CMD_START:
		adc->pending = kyra_adc_sample(b, k);
		break;
	default:
		kyra_bad(b, "ADC command", reg, value);
		return;
	}
	adc->command = value;
	adc->busy = b->setup.busy_reads;
	if (!adc->busy && value == KYRA_ADC_CMD_START)
		adc->result = adc->pending;
}

static uint16_t kyra_adc_state(struct kyra_board *b, unsigned int k, bool peek)
{
	struct kyra_board_adc *adc = &b->adc[k];

	if (b->setup.adc_stuck[k])
		return KYRA_ADC_STATE_BUSY | adc->command;
	if (!adc->busy)
		return 0;
	if (!peek && --adc->busy == 0 && adc->command == KYRA_ADC_CMD_START)
		adc->result = adc->pending;
	return KYRA_ADC_STATE_BUSY | adc->command;
}

/* --- digital I/O ------------------------------------------------------- */

static bool kyra_ds_is_output(const struct kyra_board *b, unsigned int ch)
{
	unsigned int n = ch - 1;

	return (b->setup.iocfg[n >> 4] >> (n & 15)) & 1;
}

static bool kyra_ds_is_input(const struct kyra_board *b, unsigned int ch)
{
	unsigned int n = ch - 1;

	return !kyra_ds_is_output(b, ch) &&
	       ((b->setup.iocfg[4 + (n >> 4)] >> (n & 15)) & 1);
}

static void kyra_do_write(struct kyra_board *b, unsigned int r, uint16_t value)
{
	uint8_t change = value >> 8;

	b->do_latch[r] = (b->do_latch[r] & ~change) | (value & change);
}

static uint16_t kyra_di_read(const struct kyra_board *b, unsigned int k)
{
	uint16_t v = 0;
	unsigned int i, ch, src;

	if (!(b->control & KYRA_CTL_DI_ENABLE) || !((b->control >> k) & 1))
		return 0;
	for (i = 0; i < 16; i++) {
		ch = 16 * k + i + 1;
		src = b->setup.di_source[ch - 1];
		if (!kyra_ds_is_input(b, ch) || src < 1 || src > 64 ||
		    !kyra_ds_is_output(b, src))
			continue;
		if ((b->do_latch[(src - 1) >> 3] >> ((src - 1) & 7)) & 1)
			v |= 1 << i;
	}
	return v;
}

/* --- register file ----------------------------------------------------- */

static bool kyra_is_storage(uint16_t reg)
{
	switch (reg) {
	case KYRA_REG_SELECT:
	case KYRA_REG_MODE:
	case KYRA_REG_96:
		return true;
	}
	return (reg & 1) &&
	       ((reg >= KYRA_REG_BLOCK1 && reg <= KYRA_REG_BLOCK1 + 6) ||
		(reg >= KYRA_REG_BLOCK2 && reg <= KYRA_REG_BLOCK2 + 6) ||
		(reg >= KYRA_REG_BLOCK3 && reg <= KYRA_REG_BLOCK3 + 6));
}

static uint16_t kyra_board_reg_read(struct kyra_board *b, uint16_t reg,
				    bool peek)
{
	if (kyra_is_storage(reg))
		return b->store[reg];
	if (reg >= KYRA_REG_DO0 && reg < KYRA_REG_DO0 + 8) {
		if (reg & 1)
			return kyra_di_read(b, (reg - KYRA_REG_DI0) / 2);
		return b->do_latch[reg - KYRA_REG_DO0];
	}
	if (reg >= KYRA_REG_IOCFG_OUT && reg < KYRA_REG_IOCFG_OUT + 8)
		return b->setup.iocfg[reg - KYRA_REG_IOCFG_OUT];

	switch (reg) {
	case KYRA_REG_ID:
		return b->setup.id;
	case KYRA_REG_CONTROL:
		return b->control;
	case KYRA_REG_TIMER_CMP:
		return b->timer_cmp;
	case KYRA_REG_TIMER_DIV:
		return b->timer_div;
	case KYRA_REG_DAC_DATA:
		return b->dac_data;
	case KYRA_REG_DAC_FUNC:
		return b->dac_func;
	case KYRA_REG_DAC_CTL:
		if (b->setup.dac_stuck)
			return KYRA_DAC_STAT_BUSY;
		if (!b->dac_busy)
			return 0;
		if (!peek)
			b->dac_busy--;
		return KYRA_DAC_STAT_BUSY;
	case KYRA_REG_ADC1_DATA:
		return b->adc[0].result;
	case KYRA_REG_ADC1_CTL:
		return kyra_adc_state(b, 0, peek);
	case KYRA_REG_ADC2_DATA:
		return b->adc[1].result;
	case KYRA_REG_ADC2_CTL:
		return kyra_adc_state(b, 1, peek);
	case KYRA_REG_DAC_CONFIG:
		return b->setup.dac_config;
	case KYRA_REG_ADC_CONFIG:
		return b->setup.adc_config;
	case KYRA_REG_TIMER_RESET:
		return b->timer_reset;
	}
	if (!peek)
		kyra_bad(b, "register read", reg, 0);
	return 0;
}

static void kyra_board_reg_write(struct kyra_board *b, uint16_t reg,
				 uint16_t value)
{
	if (kyra_is_storage(reg)) {
		b->store[reg] = value;
		return;
	}
	if (reg >= KYRA_REG_DO0 && reg < KYRA_REG_DO0 + 8) {
		kyra_do_write(b, reg - KYRA_REG_DO0, value);
		return;
	}

	switch (reg) {
	case KYRA_REG_CONTROL:
		kyra_control_write(b, value);
		return;
	case KYRA_REG_TIMER_CMP:
		b->timer_cmp = value;
		return;
	case KYRA_REG_TIMER_DIV:
		b->timer_div = value;
		return;
	case KYRA_REG_DAC_DATA:
		b->dac_data = value;
		b->dac_busy = b->setup.busy_reads;
		return;
	case KYRA_REG_DAC_FUNC:
		b->dac_func = value;
		b->dac_busy = b->setup.busy_reads;
		return;
	case KYRA_REG_DAC_CTL:
		kyra_dac_control(b, value);
		return;
	case KYRA_REG_ADC1_DATA:
		b->adc[0].data = value;
		return;
	case KYRA_REG_ADC1_CTL:
		kyra_board_adc_command(b, 0, value);
		return;
	case KYRA_REG_ADC2_DATA:
		b->adc[1].data = value;
		return;
	case KYRA_REG_ADC2_CTL:
		kyra_board_adc_command(b, 1, value);
		return;
	case KYRA_REG_TIMER_RESET:
		b->timer_reset = value;
		if (value == KYRA_TIMER_RESET_CODE)
			b->timer_count = 0;
		return;
	}
	kyra_bad(b, "register write", reg, value);
}

uint16_t kyra_board_peek(const struct kyra_board *b, uint16_t reg)
{
	/* A peek changes nothing, so the cast only satisfies the signature. */
	return kyra_board_reg_read((struct kyra_board *)b, reg, true);
}

/* --- BAR1: bridge local registers -------------------------------------- */

uint16_t kyra_bar1_read(struct kyra_board *b, unsigned int off)
{
	if (off >= KYRA_BAR1_SIZE || (off & 1)) {
		kyra_bad(b, "BAR1 read", off, 0);
		return 0xFFFF;
	}
	if (off == KYRA_INTCSR)
		return (uint16_t)kyra_board_intcsr(b);
	return b->local[off / 2];
}

void kyra_bar1_write(struct kyra_board *b, unsigned int off, uint16_t value)
{
	if (off >= KYRA_BAR1_SIZE || (off & 1)) {
		kyra_bad(b, "BAR1 write", off, value);
		return;
	}
	if (off == KYRA_INTCSR) {
		kyra_board_intcsr_write(b, value);
		return;
	}
	if (off == KYRA_INTCSR + 2)
		b->intcsr_writes++;
	b->local[off / 2] = value;
}

/* --- BAR2: board ports ------------------------------------------------- */

uint16_t kyra_bar2_read(struct kyra_board *b, unsigned int off)
{
	uint16_t v;

	switch (off) {
	case KYRA_PORT_INTERRUPT:
		v = b->int_flags;
		b->int_flags = 0;
		return v;
	case KYRA_PORT_TIMER:
		return b->timer_count;
	case KYRA_PORT_RA:
		return b->ra;
	case KYRA_PORT_RD:
		return kyra_board_reg_read(b, b->ra, false);
	}
	kyra_bad(b, "BAR2 read", off, 0);
	return 0xFFFF;
}

void kyra_bar2_write(struct kyra_board *b, unsigned int off, uint16_t value)
{
	switch (off) {
	case KYRA_PORT_INTERRUPT:
		b->int_flags &= ~value;
		return;
	case KYRA_PORT_TIMER:
		b->timer_count = value;
		return;
	case KYRA_PORT_RA:
		b->ra = value;
		return;
	case KYRA_PORT_RD:
		kyra_board_reg_write(b, b->ra, value);
		return;
	}
	kyra_bad(b, "BAR2 write", off, value);
}

int kyra_board_decode(const struct kyra_board *b, unsigned int port,
		      unsigned int *off)
{
	uint32_t base1 = b->bar1 & ~(uint32_t)(KYRA_BAR1_SIZE - 1);
	uint32_t base2 = b->bar2 & ~(uint32_t)(KYRA_BAR2_SIZE - 1);

	if (!(b->command & 1) || b->gone)	/* I/O decoding off, or gone */
		return 0;
	if (base1 && port >= base1 && port - base1 < KYRA_BAR1_SIZE) {
		*off = port - base1;
		return 1;
	}
	if (base2 && port >= base2 && port - base2 < KYRA_BAR2_SIZE) {
		*off = port - base2;
		return 2;
	}
	return 0;
}

/* --- configuration space ----------------------------------------------- */

static void kyra_vpd_complete(struct kyra_board *b)
{
	unsigned int a = b->vpd_addr & KYRA_VPD_ADDR_MASK;
	unsigned int i;

	b->vpd_pending = false;
	if (b->vpd_addr & KYRA_VPD_F) {
		for (i = 0; i < 4; i++)
			b->vpd[(a + i) % KYRA_VPD_SIZE] = b->vpd_data >> (8 * i);
		b->vpd_addr &= ~KYRA_VPD_F;
	} else {
		b->vpd_data = 0;
		for (i = 0; i < 4; i++)
			b->vpd_data |= (uint32_t)b->vpd[(a + i) % KYRA_VPD_SIZE]
				       << (8 * i);
		b->vpd_addr |= KYRA_VPD_F;
	}
}

/* One read of the VPD address word: the operation advances by one poll. */
static void kyra_vpd_poll(struct kyra_board *b)
{
	if (!b->vpd_pending || b->setup.vpd_fault)
		return;
	if (b->vpd_wait)
		b->vpd_wait--;
	else
		kyra_vpd_complete(b);
}

static void kyra_vpd_start(struct kyra_board *b, uint16_t addr)
{
	b->vpd_addr = addr;
	b->vpd_pending = true;
	b->vpd_wait = b->setup.vpd_polls;
}

static uint32_t kyra_cfg_dword(struct kyra_board *b, unsigned int off)
{
	const struct kyra_board_setup *s = &b->setup;

	switch (off) {
	case 0x00:
		return (uint32_t)s->device << 16 | s->vendor;
	case 0x04:
		return (uint32_t)KYRA_STATUS << 16 | b->command;
	case 0x08:
		return (uint32_t)KYRA_PCI_CLASS << 8 | KYRA_PCI_REVISION;
	case 0x0C:
		return (uint32_t)KYRA_HEADER_TYPE << 16 |
		       (uint32_t)b->latency << 8 | b->cache_line;
	case 0x14:
		return (b->bar1 & ~(uint32_t)(KYRA_BAR1_SIZE - 1)) | 1;
	case 0x18:
		return (b->bar2 & ~(uint32_t)(KYRA_BAR2_SIZE - 1)) | 1;
	case 0x2C:
		return (uint32_t)s->subdevice << 16 | s->subvendor;
	case 0x34:
		return KYRA_CFG_VPD_CAP;
	case 0x3C:
		return (uint32_t)s->irq_pin << 8 | b->irq_line;
	case KYRA_CFG_VPD_CAP:
		return (uint32_t)b->vpd_addr << 16 | 0x03;
	case KYRA_CFG_VPD_DATA:
		return b->vpd_data;
	}
	return 0;
}

static void kyra_cfg_dword_write(struct kyra_board *b, unsigned int off,
				 uint32_t v, unsigned int bytes)
{
	switch (off) {
	case 0x04:
		if (bytes & 3)
			b->command = v & KYRA_CMD_WRITABLE;
		break;
	case 0x0C:
		b->cache_line = v;
		b->latency = v >> 8;
		break;
	case 0x14:
		b->bar1 = v;
		break;
	case 0x18:
		b->bar2 = v;
		break;
	case 0x3C:
		b->irq_line = v;
		break;
	case KYRA_CFG_VPD_CAP:
		if (bytes & 0xC)
			kyra_vpd_start(b, v >> 16);
		break;
	case KYRA_CFG_VPD_DATA:
		b->vpd_data = v;
		break;
	}
}

uint32_t kyra_cfg_read(struct kyra_board *b, unsigned int off,
		       unsigned int size)
{
	unsigned int shift = 8 * (off & 3);
	uint32_t v;

	if ((size != 1 && size != 2 && size != 4) || (off & (size - 1)) ||
	    off >= KYRA_CFG_SIZE) {
		kyra_bad(b, "config read", off, size);
		return 0xFFFFFFFF;
	}
	if (b->gone)			/* nobody answers: all ones */
		return size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
	if ((off & ~3u) == KYRA_CFG_VPD_CAP && off + size > KYRA_CFG_VPD_ADDR)
		kyra_vpd_poll(b);
	v = kyra_cfg_dword(b, off & ~3u) >> shift;
	return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void kyra_cfg_write(struct kyra_board *b, unsigned int off, unsigned int size,
		    uint32_t value)
{
	unsigned int shift = 8 * (off & 3);
	uint32_t mask, v;

	if ((size != 1 && size != 2 && size != 4) || (off & (size - 1)) ||
	    off >= KYRA_CFG_SIZE) {
		kyra_bad(b, "config write", off, value);
		return;
	}
	if (b->gone)
		return;
	mask = (size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1) << shift;
	/* Merge into the dword as stored, without a poll of the VPD flag. */
	switch (off & ~3u) {
	case 0x14:
		v = b->bar1;
		break;
	case 0x18:
		v = b->bar2;
		break;
	case KYRA_CFG_VPD_CAP:
		v = (uint32_t)b->vpd_addr << 16;
		break;
	default:
		v = kyra_cfg_dword(b, off & ~3u);
		break;
	}
	v = (v & ~mask) | ((value << shift) & mask);
	kyra_cfg_dword_write(b, off & ~3u, v, (0xFu >> (4 - size)) << (off & 3));
}

/* --- set-up ------------------------------------------------------------ */

void kyra_board_default_setup(struct kyra_board_setup *s)
{
	int i;

	*s = (struct kyra_board_setup){ 0 };
	s->vendor = KYRA_PCI_VENDOR;
	s->device = KYRA_PCI_DEVICE;
	s->subvendor = KYRA_PCI_SUBVENDOR;
	s->subdevice = KYRA_PCI_SUBDEVICE;
	s->irq_pin = 1;
	s->serial = 12345;
	s->id = KYRA_ID_WORD;
	s->vpd_polls = 3;
	s->busy_reads = 2;
	s->dac_config = 0x00FF;
	s->adc_config = 0xFFFF;
	/* Channels 1-32 inputs, 33-64 outputs, all fitted. */
	s->iocfg[2] = 0xFFFF;
	s->iocfg[3] = 0xFFFF;
	for (i = 4; i < 8; i++)
		s->iocfg[i] = 0xFFFF;
	for (i = 0; i < 8; i++) {
		s->adc_source[0][i] = i;
		s->adc_source[1][i] = i;
	}
	for (i = 0; i < 32; i++)
		s->di_source[i] = 33 + i;
}

void kyra_board_init(struct kyra_board *b, const struct kyra_board_setup *s,
		     const struct kyra_board_ops *ops, void *priv)
{
	uint32_t serial = s->serial % 100000;
	int i;

	*b = (struct kyra_board){ 0 };
	b->setup = *s;
	b->ops = ops;
	b->priv = priv;
	b->bar1 = s->bar1;
	b->bar2 = s->bar2;
	b->irq_line = s->irq_line;
	for (i = 0; i < KYRA_VPD_SIZE; i++)
		b->vpd[i] = 0xFF;
	for (i = 4; i >= 0; i--) {
		b->vpd[KYRA_VPD_SERIAL + i] = '0' + serial % 10;
		serial /= 10;
	}
	b->adc[0].coding = true;
	b->adc[1].coding = true;
	kyra_dac_reset(b);
}
