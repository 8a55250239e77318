// SPDX-License-Identifier: GPL-2.0
/*
 * Model of one KYRA-PCI board; see kyra_model.h and board/README.md.
 */
#include "kyra_model.h"

#define KYRA_CMD_WRITABLE	0x0143	/* I/O, memory, parity, SERR */
#define KYRA_STATUS		0x0290	/* caps list, fast b2b, DEVSEL medium */
#define KYRA_HEADER_TYPE	0x00

#define KYRA_UV_PER_V		1000000

// Every access the model rejects ends here. With no ops or no bad_access callback the report is
// dropped, and callers still have to return a value or ignore the write by themselves.
static void kyra_bad(struct kyra_board *b, const char *what, uint32_t where,
		     uint32_t value)
{
	if (b->ops && b->ops->bad_access)
		b->ops->bad_access(b, what, where, value);
}

/* floor((a * m + add) / d) for d > 0 without a 64-bit division. */
static uint64_t kyra_muldiv(uint64_t a, uint32_t m, uint64_t add, uint32_t d)
{
	// The product plus add has to fit in 64 bits; a larger sum would wrap before the division
	// starts.
	uint64_t n = a * m + add;
	uint64_t q = 0, r = 0;
	int i;

	// Binary long division from the top bit down. The remainder r is below d before each shift, so
	// it cannot overflow. For n = 13 and d = 4 the bits 1101 take r through 1, 3, 6 - 4 = 2 and 5
	// - 4 = 1, which sets quotient bits 1 and 0: q = 3.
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

// Recomputes the line from gone, the latch and the enable bits, and calls back only when the
// result changes. Whatever changes one of those inputs must call this afterwards, or the owner
// keeps a stale level. The new level is stored before the callback runs, and raised counts
// low-to-high changes only.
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

// A pulse in level mode leaves no trace. In edge mode it is latched even while the interrupt is
// disabled, so enabling it later raises the line at once; further pulses before the latch is
// cleared merge into the first.
static void kyra_lint1_pulse(struct kyra_board *b)
{
	if (b->intcsr & KYRA_INTCSR_LINT1_EDGE)
		b->lint1_latch = true;
	kyra_update_line(b);
}

void kyra_board_set_gone(struct kyra_board *b, bool gone)
{
	// The latch and the enable bits survive, so a board that comes back with an interrupt still
	// pending raises its line again.
	b->gone = gone;
	kyra_update_line(b);
}

uint32_t kyra_board_intcsr(const struct kyra_board *b)
{
	// The upper half is plain storage in local[], while the lower half is built from intcsr and
	// the live status. The local[] entry of the lower half is not used.
	uint32_t v = (uint32_t)b->local[(KYRA_INTCSR + 2) / 2] << 16;

	v |= b->intcsr & KYRA_INTCSR_STORED;
	if (kyra_lint1_status(b))
		v |= KYRA_INTCSR_LINT1_STAT;
	return v;
}

static void kyra_board_intcsr_write(struct kyra_board *b, uint16_t value)
{
	b->intcsr_writes++;
	// The enables are stored and the latch cleared before the single line update, so a write that
	// does both causes at most one change. Without the clear bit a latched pulse stays, and it
	// shows again when edge mode is turned back on.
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

	// A register value of 0 means one tick and 65535 means 65536 ticks, so the tick count is never
	// zero when the period is used as a divisor.
	return ((uint64_t)ticks + 1) * KYRA_TICK_NS;
}

static void kyra_timer_events(struct kyra_board *b, uint64_t n)
{
	// With the timer interrupt off, neither the counter nor the flag moves, although the timer
	// itself keeps running and the hold time still advances. The counter wraps at 65536, and n
	// events give a single pulse.
	if (!(b->control & KYRA_CTL_TIMER_IRQ) || !n)
		return;
	b->timer_count = (uint16_t)(b->timer_count + n);
	b->int_flags |= KYRA_INT_TIMER;
	kyra_lint1_pulse(b);
}

// Brings the board up to time now; an earlier time is ignored. The owner should call this before
// an access, since starting the timer and sampling both work from the stored time. During a raise
// callback from here, b->now still holds the previous time, while hold and timer_next are already
// updated.
void kyra_board_advance(struct kyra_board *b, uint64_t now)
{
	uint64_t period, n;

	if (now < b->now)
		return;
	if (b->timer_on && b->timer_next <= now) {
		// The period is read afresh, so a changed compare or divider value applies from timer_next
		// onwards. With timer_next = 1000, period = 400 and now = 1900 there are 900 / 400 + 1 = 3
		// events; hold becomes 1800 and timer_next 2200. The period must fit in 32 bits for the
		// division.
		period = kyra_timer_period(b);
		/*
		 * All events up to now; they merge in the edge latch.  The
		 * track-and-hold latches at every period end, so it holds the
		 * latest one.
		 */
		n = kyra_muldiv(now - b->timer_next, 1, 0, (uint32_t)period) + 1;
		b->hold = b->timer_next + (n - 1) * period;
		b->timer_next = b->hold + period;
		kyra_timer_events(b, n);
	}
	b->now = now;
}

bool kyra_board_next_event(const struct kyra_board *b, uint64_t *at)
{
	// Without the timer interrupt there is nothing to wake up for: kyra_board_advance catches up
	// on the hold time whenever it is next called. On false, *at is left alone.
	if (!b->timer_on || !(b->control & KYRA_CTL_TIMER_IRQ))
		return false;
	*at = b->timer_next;
	return true;
}

static void kyra_control_write(struct kyra_board *b, uint16_t value)
{
	// The timer restarts only when it was off or when the divider selection changes. Writing the
	// same run and divider bits again, for example to change a digital input enable, keeps the
	// running phase. The comparison needs the old control word, so it comes before the store.
	uint16_t mode = KYRA_CTL_TIMER_RUN | KYRA_CTL_TIMER_DIV;
	bool restart = (value & KYRA_CTL_TIMER_RUN) &&
		       (!b->timer_on || ((value ^ b->control) & mode));

	// The new word must be in place before kyra_timer_period is called, because that reads the
	// divider bit from it.
	b->control = value;
	b->timer_on = value & KYRA_CTL_TIMER_RUN;
	if (restart) {
		b->timer_start = b->now;
		b->hold = b->now;
		b->timer_next = b->now + kyra_timer_period(b);
	}
}

uint64_t kyra_board_sample_time(const struct kyra_board *b)
{
	// While the timer runs, conversions started within one period see the signal at the same held
	// instant; with the timer off they follow the current time.
	return b->timer_on ? b->hold : b->now;
}

/* --- DAC --------------------------------------------------------------- */

static void kyra_dac_reset(struct kyra_board *b)
{
	int i;

	// Resets the ranges, codes, clear code, offsets and gains, but not the data and function
	// registers, which keep their last written values.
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

	// Adding half the divisor rounds to nearest. Code 0 gives 0 and KYRA_DAC_CODE_MAX gives
	// exactly span, so in the bipolar 20 V range the ends are -10 V and +10 V. Offset and gain
	// registers do not enter the result.
	uv = (int32_t)kyra_muldiv(b->dac_code[channel & 7], span,
				  KYRA_DAC_CODE_MAX / 2, KYRA_DAC_CODE_MAX);
	if (!(b->dac_range_b & KYRA_DAC_RANGE_B_UNIPOLAR))
		uv -= (int32_t)(span / 2);
	return uv;
}

static void kyra_dac_execute(struct kyra_board *b)
{
	int i;

	// The function number and its operand are latched by earlier register writes, so both must be
	// written before the execute word. The clear-code function only stores the code; the outputs
	// change when the soft clear copies it to all eight channels.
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

	// dac_busy is loaded by writes to the data and function registers and counted down by reads of
	// the control register, not by time. A driver that does not poll it down to zero loses its
	// control write here.
	if (b->dac_busy) {
		kyra_bad(b, "DAC control while busy", KYRA_REG_DAC_CTL, value);
		return;
	}
	// The exact execute word is tested before the masked patterns. The low three bits of the
	// others select the channel, and mask 0xFFE8 also ignores bit 4 for a data write.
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

// Added to an input so that the bottom of its range lands on 0: in range 2, -2.5 V becomes 0 and
// +2.5 V becomes the full 5 V span.
static const uint32_t kyra_adc_offset_uv[4] = {
	10 * KYRA_UV_PER_V, 5 * KYRA_UV_PER_V, 5 * KYRA_UV_PER_V / 2, 0,
};

uint16_t kyra_adc_code(int64_t uv, unsigned int range, bool offset_binary)
{
	uint32_t span = kyra_adc_span_uv[range & 3];
	// For range 0 and an input of 0 V, x is 10000000 and the division gives 4096, which is 0x1000
	// in offset binary and 0 after the conversion below.
	int64_t x = kyra_adc_offset_uv[range & 3] + uv;
	uint16_t code;

	/* Nearest code, clipped at both ends of the range. */
	if (x <= 0)
		code = 0;
	else if (x >= span)
		code = KYRA_ADC_CODE_MAX;
	else
		code = (uint16_t)kyra_muldiv((uint64_t)x, 8192, span / 2, span);
	// Just below the top of the range, rounding to nearest can give 8192, so the code is clipped a
	// second time.
	if (code > KYRA_ADC_CODE_MAX)
		code = KYRA_ADC_CODE_MAX;
	// Flipping bit 12 turns offset binary into 13-bit two's complement. The upper three bits stay
	// clear, so the lowest input reads 0x1000, not a sign-extended word.
	if (!offset_binary)
		code ^= 0x1000;
	return code;
}

int32_t kyra_adc_input_uv(const struct kyra_board *b, unsigned int k,
			  unsigned int ch)
{
	// A generated signal takes precedence over the wiring. Otherwise a source from 0 to 7 loops
	// back that DAC channel at its present output, not its output at the hold time, and another
	// source value selects the fixed input voltage.
	const struct kyra_signal *sig = &b->signal[k & 1][ch & 7];
	int src = b->setup.adc_source[k & 1][ch & 7];

	if (sig->kind != KYRA_SIG_WIRED)
		return kyra_signal_uv(sig, kyra_board_sample_time(b));
	if (src >= 0 && src < 8)
		return kyra_dac_output_uv(b, (unsigned int)src);
	return b->setup.adc_input_uv[k & 1][ch & 7];
}

static uint16_t kyra_adc_sample(const struct kyra_board *b, unsigned int k)
{
	const struct kyra_board_adc *adc = &b->adc[k];

	return kyra_adc_code(kyra_adc_input_uv(b, k, adc->channel),
			     adc->range[adc->channel], adc->coding);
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
		// Each command sets four ranges from the data word, two bits per channel with the lowest
		// channel in bits 11-10 and the highest in bits 5-4. Data 0x0400 with the first command
		// gives channel 0 range 1 and channels 1 to 3 range 0.
		base = value == KYRA_ADC_CMD_RANGE_03 ? 0 : 4;
		for (i = 0; i < 4; i++)
			adc->range[base + i] = (adc->data >> (10 - 2 * i)) & 3;
		break;
	case KYRA_ADC_CMD_CHANNEL:
		// Bits 11-9 hold the channel, bits 8-7 the mode and bit 4 the coding. Data 0x0610 selects
		// channel 3, mode 0 and offset binary.
		adc->channel = (adc->data >> 9) & 7;
		adc->mode = (adc->data >> 7) & 3;
		adc->coding = (adc->data >> 4) & 1;
		break;
	case KYRA_ADC_CMD_START:
		// The input is sampled when the conversion starts, but the value stays in pending until
		// the busy count runs out. Until then the data register still returns the previous result.
		adc->pending = kyra_adc_sample(b, k);
		break;
	default:
		kyra_bad(b, "ADC command", reg, value);
		return;
	}
	adc->command = value;
	// The count covers configuration commands too. With busy_reads at 0 no later poll would
	// publish the sample, so the next step does it at once.
	adc->busy = b->setup.busy_reads;
	if (!adc->busy && value == KYRA_ADC_CMD_START)
		adc->result = adc->pending;
}

static uint16_t kyra_adc_state(struct kyra_board *b, unsigned int k, bool peek)
{
	struct kyra_board_adc *adc = &b->adc[k];

	// A stuck converter reports busy for good and never counts down, so a conversion already
	// pending is not published.
	if (b->setup.adc_stuck[k])
		return KYRA_ADC_STATE_BUSY | adc->command;
	if (!adc->busy)
		return 0;
	// The read that takes the count to zero still reports busy, though the result is ready after
	// it. With busy_reads = 2 the register reads busy, busy, then 0. A peek must not count, or
	// looking at the board would change what the driver sees.
	if (!peek && --adc->busy == 0 && adc->command == KYRA_ADC_CMD_START)
		adc->result = adc->pending;
	return KYRA_ADC_STATE_BUSY | adc->command;
}

/* --- signal sources ---------------------------------------------------- */

/* round(2^30 sin(pi i / 512)), i = 0 to 256: a quarter cycle. */
static const uint32_t kyra_sine_q30[257] = {
	0, 6588356, 13176464, 19764076, 26350943, 32936819, 39521455, 46104602,
	52686014, 59265442, 65842639, 72417357, 78989349, 85558366, 92124163,
	98686491, 105245103, 111799753, 118350194, 124896179, 131437462,
	137973796, 144504935, 151030634, 157550647, 164064728, 170572633,
	177074115, 183568930, 190056834, 196537583, 203010932, 209476638,
	215934457, 222384147, 228825464, 235258165, 241682010, 248096755,
	254502159, 260897982, 267283981, 273659918, 280025552, 286380643,
	292724951, 299058239, 305380268, 311690799, 317989595, 324276419,
	330551034, 336813204, 343062693, 349299266, 355522689, 361732726,
	367929144, 374111709, 380280190, 386434353, 392573967, 398698801,
	404808624, 410903207, 416982319, 423045732, 429093217, 435124548,
	441139496, 447137835, 453119340, 459083786, 465030947, 470960600,
	476872522, 482766489, 488642281, 494499676, 500338453, 506158392,
	511959275, 517740883, 523502998, 529245404, 534967884, 540670223,
	546352205, 552013618, 557654248, 563273883, 568872310, 574449320,
	580004702, 585538248, 591049748, 596538995, 602005783, 607449906,
	612871159, 618269338, 623644239, 628995660, 634323400, 639627258,
	644907034, 650162530, 655393548, 660599890, 665781362, 670937767,
	676068911, 681174602, 686254647, 691308855, 696337036, 701339000,
	706314559, 711263525, 716185713, 721080937, 725949013, 730789757,
	735602987, 740388522, 745146182, 749875788, 754577161, 759250125,
	763894504, 768510122, 773096806, 777654384, 782182683, 786681534,
	791150767, 795590213, 799999706, 804379079, 808728167, 813046808,
	817334838, 821592095, 825818421, 830013654, 834177638, 838310216,
	842411232, 846480531, 850517961, 854523370, 858496606, 862437520,
	866345964, 870221790, 874064853, 877875009, 881652112, 885396022,
	889106597, 892783698, 896427186, 900036924, 903612776, 907154608,
	910662286, 914135678, 917574653, 920979082, 924348837, 927683790,
	930983817, 934248793, 937478595, 940673101, 943832191, 946955747,
	950043650, 953095785, 956112036, 959092290, 962036435, 964944360,
	967815955, 970651112, 973449725, 976211688, 978936898, 981625251,
	984276646, 986890984, 989468165, 992008094, 994510675, 996975812,
	999403415, 1001793390, 1004145648, 1006460100, 1008736660, 1010975242,
	1013175761, 1015338134, 1017462281, 1019548121, 1021595575, 1023604567,
	1025575020, 1027506862, 1029400018, 1031254418, 1033069992, 1034846671,
	1036584389, 1038283080, 1039942680, 1041563127, 1043144360, 1044686319,
	1046188946, 1047652185, 1049075980, 1050460278, 1051805027, 1053110176,
	1054375676, 1055601479, 1056787540, 1057933813, 1059040255, 1060106826,
	1061133483, 1062120190, 1063066909, 1063973603, 1064840240, 1065666786,
	1066453210, 1067199483, 1067905576, 1068571464, 1069197120, 1069782521,
	1070327646, 1070832474, 1071296985, 1071721163, 1072104991, 1072448455,
	1072751542, 1073014240, 1073236540, 1073418433, 1073559913, 1073660973,
	1073721611, 1073741824,
};

/* sin(x / 2^30 quarter cycles) in 2^-30, 0 <= x <= 2^30, interpolated. */
static uint32_t kyra_quarter_sine(uint32_t x)
{
	// The quarter cycle of 2^30 is cut into 256 intervals of 2^22, so the upper bits pick the
	// interval and the low 22 bits the place in it. The table never decreases, which keeps the
	// unsigned difference of neighbours valid.
	uint32_t i = x >> 22, frac = x & 0x3FFFFF;

	// x = 2^30 is the crest and has no next entry to interpolate towards.
	if (i >= 256)
		return kyra_sine_q30[256];
	return kyra_sine_q30[i] +
	       (uint32_t)(((uint64_t)(kyra_sine_q30[i + 1] - kyra_sine_q30[i]) *
			   frac) >> 22);
}

/* offset +/- amp * q / 2^30, the product rounded half away from zero. */
static int32_t kyra_scale(int32_t offset, int32_t amp, uint32_t q, bool neg)
{
	// Only the magnitude is rounded and the sign applied afterwards, so both half cycles are
	// mirror images. amp must not be negative: the conversion to unsigned would make it huge.
	int32_t m = (int32_t)(((uint64_t)amp * q + (1u << 29)) >> 30);

	return neg ? offset - m : offset + m;
}

/* The finaliser of splitmix64. */
static uint64_t kyra_mix64(uint64_t z)
{
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

void kyra_signal_prepare(struct kyra_signal *s)
{
	/*
	 * A cycle is 10^12 mHz ns = 2^12 5^12, so the step in 2^-96 cycle
	 * per ns is f 2^84 / 5^12, rounded: three long-division steps of 32
	 * bits, the first over f 2^20.
	 */
	const uint32_t d = 244140625;
	// kyra_signal_uv uses only the derived step, step_lo and phase0, so this must run again after
	// a change of frequency or phase. Each remainder is below d, hence below 2^28, and can be
	// shifted by 32 bits without loss.
	uint64_t n = (uint64_t)s->freq_mhz << 20, q1, q2;

	q1 = kyra_muldiv(n, 1, 0, d);
	n = (n - q1 * d) << 32;
	q2 = kyra_muldiv(n, 1, 0, d);
	n = (n - q2 * d) << 32;
	s->step = q1 << 32 | q2;
	// The last remainder is at most d - 1, which puts the quotient about 17 below 2^32 even then,
	// so rounding cannot carry into step.
	s->step_lo = (uint32_t)kyra_muldiv(n, 1, d / 2, d);
	// A quarter of KYRA_SIG_MDEG_END becomes 2^30, the crest of the sine. A phase of a whole cycle
	// or more loses its whole cycles in the cast.
	s->phase0 = (uint32_t)kyra_muldiv((uint64_t)s->phase_mdeg << 32, 1, 0,
					  KYRA_SIG_MDEG_END);
}

/*
 * The phase at t_ns in 2^-32 cycle: t (step + step_lo 2^-32) 2^-64 cycles,
 * of which the whole cycles wrap away, plus the phase at time 0.
 */
static uint32_t kyra_signal_phase(const struct kyra_signal *s, uint64_t t)
{
	// t is split into 32-bit halves for the step_lo product because the full product can need 96
	// bits. The wrap of t * step and of the sums is intended: it drops whole cycles only.
	uint64_t p = t * s->step + (t >> 32) * s->step_lo +
		     (((t & 0xFFFFFFFF) * s->step_lo) >> 32);

	return (uint32_t)(p >> 32) + s->phase0;
}

int32_t kyra_signal_uv(const struct kyra_signal *s, uint64_t t_ns)
{
	uint32_t ph = kyra_signal_phase(s, t_ns);
	uint32_t x = ph & 0x3FFFFFFF;
	uint64_t z;

	switch (s->kind) {
	case KYRA_SIG_DC:
		return s->offset_uv;
	case KYRA_SIG_SINE:
		// Bit 30 marks the second and fourth quarters, where the quarter sine is walked backwards.
		// At phase 0x40000000 x becomes 2^30, the top of the table. Bit 31 then selects the
		// negative half.
		if (ph & 0x40000000)
			x = 0x40000000 - x;
		return kyra_scale(s->offset_uv, s->amp_uv, kyra_quarter_sine(x),
				  ph & 0x80000000);
	case KYRA_SIG_SAW:
		// Rises from offset - amp at phase 0 to just below offset + amp, then drops back.
		return s->offset_uv - s->amp_uv +
		       (int32_t)((2 * (uint64_t)s->amp_uv * ph) >> 32);
	case KYRA_SIG_SQUARE:
		return (ph & 0x80000000) ? s->offset_uv - s->amp_uv :
					   s->offset_uv + s->amp_uv;
	case KYRA_SIG_NOISE:
		// The value depends only on the seed and the time, so a repeated read at the same instant
		// agrees and the order of reads does not matter. The scaling picks one of 2 * amp + 1
		// steps: with amp = 1 the results are offset - 1, offset and offset + 1.
		z = kyra_mix64(s->seed + t_ns * 0x9E3779B97F4A7C15ull);
		return s->offset_uv - s->amp_uv +
		       (int32_t)(((z >> 32) * (2 * (uint64_t)s->amp_uv + 1)) >> 32);
	}
	return 0;
}

void kyra_board_set_signals(struct kyra_board *b,
			    const struct kyra_signal_target *t,
			    const struct kyra_signal *s)
{
	unsigned int k, ch;

	// Bit 0 of each mask stands for the first converter or channel. Every selected channel gets
	// its own copy with freshly derived fields, so s need not be prepared nor outlive the call.
	// The board number in t is not looked at; choosing the board is up to the caller.
	for (k = 0; k < 2; k++)
		for (ch = 0; ch < 8; ch++)
			if (((t->adc_mask >> k) & 1) && ((t->ch_mask >> ch) & 1)) {
				b->signal[k][ch] = *s;
				kyra_signal_prepare(&b->signal[k][ch]);
			}
}

/* --- signal texts ------------------------------------------------------ */

static const char *const kyra_signal_names[KYRA_SIG_KINDS] = {
	"wired", "dc", "sine", "saw", "square", "noise",
};

/* The keys, and the kinds that take each (bit per kind). */
enum {
	// The order is also the order in which kyra_signal_format writes the settings.
	KYRA_KEY_FREQ,
	KYRA_KEY_AMP,
	KYRA_KEY_OFFSET,
	KYRA_KEY_LEVEL,
	KYRA_KEY_PHASE,
	KYRA_KEY_SEED,
	KYRA_KEYS
};

#define KYRA_PERIODIC	(1u << KYRA_SIG_SINE | 1u << KYRA_SIG_SAW | \
			 1u << KYRA_SIG_SQUARE)

// One table drives both parsing and formatting. The limit applies to the magnitude after scaling,
// so 2.5 V is compared as 2500000. Offset and level share one stored field and differ in the kinds
// that accept them.
static const struct kyra_signal_key {
	const char *name;
	unsigned int kinds;
	unsigned int decimals;		/* of the unit: Hz, V, degrees */
	bool sign;
	uint64_t max;			/* in the stored unit */
} kyra_signal_keys[KYRA_KEYS] = {
	[KYRA_KEY_FREQ] = { "freq", KYRA_PERIODIC, 3, false, KYRA_SIG_MHZ_MAX },
	[KYRA_KEY_AMP] = { "amp", KYRA_PERIODIC | 1u << KYRA_SIG_NOISE, 6,
			   false, KYRA_SIG_UV_MAX },
	[KYRA_KEY_OFFSET] = { "offset", KYRA_PERIODIC | 1u << KYRA_SIG_NOISE,
			      6, true, KYRA_SIG_UV_MAX },
	[KYRA_KEY_LEVEL] = { "level", 1u << KYRA_SIG_DC, 6, true,
			     KYRA_SIG_UV_MAX },
	[KYRA_KEY_PHASE] = { "phase", KYRA_PERIODIC, 3, false,
			     KYRA_SIG_MDEG_END - 1 },
	[KYRA_KEY_SEED] = { "seed", 1u << KYRA_SIG_NOISE, 0, false,
			    ~(uint64_t)0 },
};

static bool kyra_text_is(const char *p, unsigned int len, const char *word)
{
	unsigned int i;

	// The text has no terminator, so the length bounds it and the word must end at the same place:
	// "sin" does not match "sine", and an empty text matches no keyword.
	for (i = 0; i < len; i++)
		if (!word[i] || p[i] != word[i])
			return false;
	return !word[len];
}

/* The first of c in p[0..len), or len. */
static unsigned int kyra_text_find(const char *p, unsigned int len, char c)
{
	unsigned int i;

	for (i = 0; i < len && p[i] != c; i++)
		;
	return i;
}

/* Hexadecimal after "0x", up to 16 digits. */
static int kyra_parse_hex(const char *p, unsigned int len, uint64_t *v)
{
	unsigned int i, d;

	if (!len || len > 16)
		return -1;
	for (*v = 0, i = 0; i < len; i++) {
		if (p[i] >= '0' && p[i] <= '9')
			d = p[i] - '0';
		else if ((p[i] | 0x20) >= 'a' && (p[i] | 0x20) <= 'f')
			d = (p[i] | 0x20) - 'a' + 10;
		else
			return -1;
		*v = *v << 4 | d;
	}
	return 0;
}

#define U64_MAX_10	1844674407370955161ull	/* (2^64 - 1) / 10 */

/*
 * A decimal number with at most key->decimals fractional digits, as an
 * integer of the stored unit (value * 10^decimals); a seed may also be
 * hexadecimal.  0, or -1 with *why.
 */
static int kyra_parse_value(const struct kyra_signal_key *key, const char *p,
			    unsigned int len, int64_t *out, const char **why)
{
	uint64_t v = 0, limit = key->max;
	unsigned int i = 0, frac = 0, d;
	bool neg = false, digits = false, point = false;

	// Only the seed has no decimals, so only it accepts hexadecimal. A bare "0x" falls through to
	// the decimal path and fails there as not a number.
	if (!key->decimals && len > 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
		if (kyra_parse_hex(p + 2, len - 2, &v))
			goto bad;
		*out = (int64_t)v;
		return 0;
	}
	if (key->sign && len && (p[0] == '-' || p[0] == '+'))
		neg = p[i++] == '-';
	for (; i < len; i++) {
		if (p[i] == '.' && !point && key->decimals) {
			point = true;
			continue;
		}
		if (p[i] < '0' || p[i] > '9')
			goto bad;
		// Digits are gathered as if the point were absent and counted in frac, so trailing zeros
		// beyond the allowed decimals are refused too.
		if (point && ++frac > key->decimals) {
			*why = "too many decimals";
			return -1;
		}
		d = p[i] - '0';
		/* The limit is at most 2^64 - 1: no overflow before it. */
		if (v > U64_MAX_10 || (v == U64_MAX_10 && d > 5) ||
		    v * 10 + d > limit)
			goto range;
		v = v * 10 + d;
		digits = true;
	}
	if (!digits)
		goto bad;
	// Pads the missing decimals. "1.5" with six decimals leaves v = 15 and frac = 1, and five
	// multiplications by ten give 1500000. The range is tested before each one, so v cannot pass
	// the limit.
	for (; frac < key->decimals; frac++) {
		if (v > limit / 10)
			goto range;
		v *= 10;
	}
	*out = neg ? -(int64_t)v : (int64_t)v;
	return 0;
range:
	*why = "value out of range";
	return -1;
bad:
	*why = "not a number";
	return -1;
}

static int kyra_parse_setting(struct kyra_signal *s, const char *p,
			      unsigned int len, const char **why)
{
	unsigned int eq = kyra_text_find(p, len, '='), k;
	int64_t v;

	for (k = 0; k < KYRA_KEYS; k++)
		if (kyra_text_is(p, eq, kyra_signal_keys[k].name))
			break;
	if (k == KYRA_KEYS || eq == len) {
		*why = "expected key=value";
		return -1;
	}
	// The kind must already be set in s, because it decides which keys are allowed. A repeated key
	// overwrites the earlier value, and a key left out keeps what s held.
	if (!((kyra_signal_keys[k].kinds >> s->kind) & 1)) {
		*why = "key not taken by this kind";
		return -1;
	}
	if (kyra_parse_value(&kyra_signal_keys[k], p + eq + 1, len - eq - 1,
			     &v, why))
		return -1;
	switch (k) {
	case KYRA_KEY_FREQ:
		s->freq_mhz = (uint32_t)v;
		break;
	case KYRA_KEY_AMP:
		s->amp_uv = (int32_t)v;
		break;
	case KYRA_KEY_OFFSET:
	case KYRA_KEY_LEVEL:
		s->offset_uv = (int32_t)v;
		break;
	case KYRA_KEY_PHASE:
		s->phase_mdeg = (uint32_t)v;
		break;
	case KYRA_KEY_SEED:
		s->seed = (uint64_t)v;
		break;
	}
	return 0;
}

int kyra_signal_parse(struct kyra_signal *s, const char *text,
		      unsigned int len, const char **why)
{
	// All work is done on a zeroed local copy, so settings left out are 0 and *s stays untouched
	// when parsing fails.
	struct kyra_signal n = { 0 };
	unsigned int colon = kyra_text_find(text, len, ':'), i, end;

	for (n.kind = 0; n.kind < KYRA_SIG_KINDS; n.kind++)
		if (kyra_text_is(text, colon, kyra_signal_names[n.kind]))
			break;
	if (n.kind == KYRA_SIG_KINDS) {
		*why = "unknown kind";
		return -1;
	}
	/* Each setting follows the colon or a comma. */
	for (i = colon; i < len; i = end) {
		i++;
		end = i + kyra_text_find(text + i, len - i, ',');
		if (kyra_parse_setting(&n, text + i, end - i, why))
			return -1;
	}
	kyra_signal_prepare(&n);
	*s = n;
	return 0;
}

/* A channel or board place: digits up to max, or "*" for -1. */
static int kyra_parse_place(const char *p, unsigned int len, int max, int *v)
{
	unsigned int i;

	if (len == 1 && p[0] == '*') {
		*v = -1;
		return 0;
	}
	// Four digits at most, so the sum cannot overflow before it is compared with max.
	if (!len || len > 4)
		return -1;
	for (*v = 0, i = 0; i < len; i++) {
		if (p[i] < '0' || p[i] > '9')
			return -1;
		*v = *v * 10 + (p[i] - '0');
	}
	return *v <= max ? 0 : -1;
}

int kyra_signal_parse_assign(const char *text, unsigned int len,
			     bool with_board, struct kyra_signal_target *t,
			     struct kyra_signal *s, const char **why)
{
	// The first '=' ends the target; later ones belong to the signal settings. With a board,
	// "2.adc1.3=dc:level=1" has eq = 8 and its dots at 1 and 6, giving board 2, adc_mask 1 and
	// ch_mask 8. On failure *t may be partly filled, while *s is unchanged.
	unsigned int eq = kyra_text_find(text, len, '='), dot, i = 0;
	int ch;

	*why = "expected [board.]adcN.channel=signal";
	if (eq == len)
		return -1;
	t->board = -1;
	if (with_board) {
		dot = kyra_text_find(text, eq, '.');
		if (kyra_parse_place(text, dot, 9999, &t->board) || dot == eq)
			return -1;
		i = dot + 1;
	}
	dot = i + kyra_text_find(text + i, eq - i, '.');
	if (kyra_text_is(text + i, dot - i, "adc1"))
		t->adc_mask = 1;
	else if (kyra_text_is(text + i, dot - i, "adc2"))
		t->adc_mask = 2;
	else if (kyra_text_is(text + i, dot - i, "*"))
		t->adc_mask = 3;
	else
		return -1;
	// The missing dot has to be ruled out first: with dot equal to eq the unsigned length eq - dot
	// - 1 would wrap.
	if (dot == eq || kyra_parse_place(text + dot + 1, eq - dot - 1, 7, &ch))
		return -1;
	t->ch_mask = ch < 0 ? 0xFF : 1u << ch;
	return kyra_signal_parse(s, text + eq + 1, len - eq - 1, why);
}

struct kyra_text_out {
	char *p;
	unsigned int size, len;		/* room, and what the text needs */
};

static void kyra_put(struct kyra_text_out *o, const char *str)
{
	// len keeps counting after the room runs out, so the caller learns the full length needed. One
	// byte is held back for the terminator, and with size 0 nothing is stored.
	for (; *str; str++, o->len++)
		if (o->len + 1 < o->size)
			o->p[o->len] = *str;
}

static void kyra_put_u32(struct kyra_text_out *o, uint32_t v, unsigned int width)
{
	char digits[11];
	unsigned int n = 0;

	// Digits come out lowest first and are printed in reverse. The loop body runs at least once,
	// so 0 prints as "0"; width adds leading zeros and must not exceed the buffer.
	do {
		digits[n++] = '0' + v % 10;
		v /= 10;
	} while (v || n < width);
	while (n) {
		char c[2] = { digits[--n], 0 };

		kyra_put(o, c);
	}
}

/*
 * v / 10^decimals in the fewest digits that give it exactly.  The values
 * are at most 20000000 or 999999999: 32-bit arithmetic will do.
 */
static void kyra_put_fixed(struct kyra_text_out *o, int64_t v,
			   unsigned int decimals)
{
	uint32_t m = (uint32_t)(v < 0 ? -v : v), unit = 1, frac;
	unsigned int i;

	for (i = 0; i < decimals; i++)
		unit *= 10;
	if (v < 0)
		kyra_put(o, "-");
	kyra_put_u32(o, m / unit, 1);
	frac = m % unit;
	// Zero has to leave here: the loop that strips trailing zeros would never end on it.
	if (!frac)
		return;
	// For v = -1050000 and six decimals, frac is 50000. Stripping gives 5 with decimals down to 2,
	// which prints as "05", so the text is "-1.05".
	for (; frac % 10 == 0; frac /= 10)
		decimals--;
	kyra_put(o, ".");
	kyra_put_u32(o, frac, decimals);
}

static void kyra_put_hex(struct kyra_text_out *o, uint64_t v)
{
	char c[2] = { 0, 0 };
	int shift;

	kyra_put(o, "0x");
	// Skips leading zero digits but stops at the last one, so 0 is written as "0x0".
	for (shift = 60; shift > 0 && !(v >> shift); shift -= 4)
		;
	for (; shift >= 0; shift -= 4) {
		c[0] = "0123456789abcdef"[(v >> shift) & 15];
		kyra_put(o, c);
	}
}

unsigned int kyra_signal_format(const struct kyra_signal *s, char *buf,
				unsigned int size)
{
	struct kyra_text_out o = { buf, size, 0 };
	const char *sep = ":";
	unsigned int k;

	kyra_put(&o, s->kind < KYRA_SIG_KINDS ? kyra_signal_names[s->kind] :
						 "?");
	for (k = 0; k < KYRA_KEYS && s->kind < KYRA_SIG_KINDS; k++) {
		const struct kyra_signal_key *key = &kyra_signal_keys[k];

		if (!((key->kinds >> s->kind) & 1))
			continue;
		kyra_put(&o, sep);
		kyra_put(&o, key->name);
		kyra_put(&o, "=");
		sep = ",";
		switch (k) {
		case KYRA_KEY_FREQ:
			kyra_put_fixed(&o, s->freq_mhz, key->decimals);
			break;
		case KYRA_KEY_AMP:
			kyra_put_fixed(&o, s->amp_uv, key->decimals);
			break;
		case KYRA_KEY_OFFSET:
		case KYRA_KEY_LEVEL:
			kyra_put_fixed(&o, s->offset_uv, key->decimals);
			break;
		case KYRA_KEY_PHASE:
			kyra_put_fixed(&o, s->phase_mdeg, key->decimals);
			break;
		case KYRA_KEY_SEED:
			kyra_put_hex(&o, s->seed);
			break;
		}
	}
	// Terminates the text even when it was cut short. A return value of size or more tells the
	// caller that this happened; with size 0, buf is not touched.
	if (size)
		buf[o.len < size ? o.len : size - 1] = 0;
	return o.len;
}

/* --- digital I/O ------------------------------------------------------- */

static bool kyra_ds_is_output(const struct kyra_board *b, unsigned int ch)
{
	// Channels count from 1, bits from 0: channel 33 is bit 0 of word 2. Words 0 to 3 mark outputs
	// and words 4 to 7 mark fitted channels.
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
	// The high byte selects which bits change and the low byte gives their values. A latch of 0x0F
	// written with 0x8180 becomes 0x8E: bit 7 is set, bit 0 cleared and the rest kept.
	uint8_t change = value >> 8;

	b->do_latch[r] = (b->do_latch[r] & ~change) | (value & change);
}

static uint16_t kyra_di_read(const struct kyra_board *b, unsigned int k)
{
	uint16_t v = 0;
	unsigned int i, ch, src;

	// An input word needs both the common enable and its own bit k in the control register;
	// otherwise all 16 channels read 0.
	if (!(b->control & KYRA_CTL_DI_ENABLE) || !((b->control >> k) & 1))
		return 0;
	for (i = 0; i < 16; i++) {
		ch = 16 * k + i + 1;
		src = b->setup.di_source[ch - 1];
		// A bit can be set only if the channel is a fitted input and its source is a channel
		// configured as output. With the default wiring, bit 0 of word 1 is channel 17, fed by
		// channel 49, which is bit 0 of latch byte 6.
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
	// Plain storage is tested first here and in kyra_board_reg_write, so such a register reads
	// back what was written and has no side effect.
	if (kyra_is_storage(reg))
		return b->store[reg];
	if (reg >= KYRA_REG_DO0 && reg < KYRA_REG_DO0 + 8) {
		// Odd addresses return inputs on a read, while a write to the same address reaches an
		// output latch. The latch bytes written there cannot be read back through this path.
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
	// A peek at an unknown register gives 0 without a report, since no driver made the access.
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
		// The event already scheduled in timer_next stays where it is; the new value counts from
		// there on.
		b->timer_cmp = value;
		return;
	case KYRA_REG_TIMER_DIV:
		b->timer_div = value;
		return;
	case KYRA_REG_DAC_DATA:
		// Data and function writes are accepted even while the DAC is busy, and each one loads the
		// busy count anew.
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
		// Any value is stored and reads back, but only the reset code clears the counter. The
		// phase of a running timer is not affected.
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
	// The upper half is stored like any other word but counted as a write to the interrupt
	// register; it does not affect the line.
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
		// Reading takes the flags and clears them. The bridge latch is separate, so the line stays
		// up until the clear bit is written to the interrupt register in BAR1.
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
		// Writing a one clears that flag; zeros leave theirs alone.
		b->int_flags &= ~value;
		return;
	case KYRA_PORT_TIMER:
		b->timer_count = value;
		return;
	case KYRA_PORT_RA:
		b->ra = value;
		return;
	case KYRA_PORT_RD:
		// The register is the one last written to the address port, which does not advance by
		// itself, so every change of register needs its own address write first.
		kyra_board_reg_write(b, b->ra, value);
		return;
	}
	kyra_bad(b, "BAR2 write", off, value);
}

int kyra_board_decode(const struct kyra_board *b, unsigned int port,
		      unsigned int *off)
{
	// The masks work only for sizes that are powers of two. A base of 0 counts as unassigned. The
	// result is the number of the BAR hit, the first one winning on overlap, or 0 with *off
	// untouched.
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
	// The flag gives the direction at the start and signals the end by flipping: set means write
	// and is cleared when done, clear means read and is set when done. Bytes go lowest first, and
	// addresses wrap at the end of the memory.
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
	// The poll runs before the register value is formed, so with vpd_polls = 3 the first three
	// reads show the old flag and the fourth already shows it flipped.
	if (b->vpd_wait)
		b->vpd_wait--;
	else
		kyra_vpd_complete(b);
}

/* An operation the EEPROM never answers leaves the flag as written. */
static void kyra_vpd_start(struct kyra_board *b, uint16_t addr)
{
	bool fault = b->setup.vpd_fault ||
		     (b->ops && b->ops->vpd_fault && b->ops->vpd_fault(b, addr));

	// A new address replaces an operation still pending. For a write, the data word is taken on
	// completion, not here.
	b->vpd_addr = addr;
	b->vpd_pending = !fault;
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
		// Bit 0 marks an I/O range, and the low bits below the size read as zero. After all ones
		// are written, the value read back therefore tells the size, which is how PCI software
		// finds it.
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

// v is the whole merged dword and bytes marks the lanes really written. The lanes matter where a
// write has an effect: touching only the capability ID half must not start a VPD operation.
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
	// Only a read that reaches the address word counts as a poll; reading the capability ID alone
	// does not advance the operation.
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
	// The BARs are merged from their raw stored values, because kyra_cfg_dword would return them
	// with the low bits already replaced.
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
	// A one-byte write at 0x3D has shift 8 and mask 0xFF00, and passes bytes = (0xF >> 3) << 1 =
	// 2; the other three bytes keep their stored values.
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
	// Both converters see DAC channel i on input i, and digital input n reads output n + 32, so
	// the default board can test itself in loopback.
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
	// The setup is copied, while ops and priv are kept as pointers and must stay valid as long as
	// the board is used. Earlier state is wiped without a lower callback.
	b->setup = *s;
	b->ops = ops;
	b->priv = priv;
	b->bar1 = s->bar1;
	b->bar2 = s->bar2;
	b->irq_line = s->irq_line;
	for (i = 0; i < KYRA_VPD_SIZE; i++)
		b->vpd[i] = 0xFF;
	// Writes five decimal digits from the last to the first, with leading zeros: 42 is stored as
	// "00042". Higher digits were dropped by the modulo above.
	for (i = 4; i >= 0; i--) {
		b->vpd[KYRA_VPD_SERIAL + i] = '0' + serial % 10;
		serial /= 10;
	}
	// Both converters start in offset binary, so until a channel command changes the coding, the
	// lowest input reads as code 0.
	b->adc[0].coding = true;
	b->adc[1].coding = true;
	kyra_dac_reset(b);
}
