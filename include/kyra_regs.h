/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The KYRA-PCI board as the product code drives it: PCI identity,
 * configuration space, the bridge's interrupt register, the board's ports
 * and register file, and the words written to them.  The one definition
 * for the driver (kernel C), the C library, the C++ API and the programs
 * (plain C).  Not installed for programs; the driver's DKMS source tree
 * carries it beside kyra_ioctl.h.
 *
 * The virtual board's model keeps its own description of the same
 * hardware (board/kyra_model.h) on purpose: it is the independent oracle
 * the tests hold this code against, so that a wrong number here fails a
 * test instead of agreeing with itself.
 */
#ifndef KYRA_REGS_H
#define KYRA_REGS_H

/* PCI identity */
#define KYRA_PCI_VENDOR		0x10B5	/* PLX Technology */
#define KYRA_PCI_DEVICE		0x9030	/* PCI 9030 bridge */
#define KYRA_PCI_SUBVENDOR	0xE1C5
#define KYRA_PCI_SUBDEVICE	0x0208

/* Configuration space of the bridge */
#define KYRA_CFG_BAR1		0x14	/* bridge local registers, I/O */
#define KYRA_CFG_BAR2		0x18	/* board ports, I/O */
#define KYRA_BAR_BRIDGE		1
#define KYRA_BAR_BOARD		2
#define KYRA_CFG_SUBVENDOR	0x2C
#define KYRA_CFG_SUBSYSTEM	0x2E
#define KYRA_CFG_VPD_ADDR	0x4E	/* bits 14-0 address, bit 15 flag */
#define  KYRA_VPD_F		0x8000	/* read: the read is done */
#define KYRA_CFG_VPD_DATA	0x50
/* The serial number: five ASCII digits at EEPROM bytes 0xCE..0xD2 */
#define KYRA_VPD_SERIAL_LOW	0x00CC	/* dword with bytes 0xCE, 0xCF on top */
#define KYRA_VPD_SERIAL_HIGH	0x00D0	/* dword with bytes 0xD0..0xD2 below */

/* Bridge local registers (BAR1): the interrupt control/status register */
#define KYRA_INTCSR		0x4C
#define  KYRA_INTCSR_LINT1_EN	0x0001	/* local interrupt 1 enable */
#define  KYRA_INTCSR_LINT1_POL	0x0002	/* ... active high */
#define  KYRA_INTCSR_LINT1_STAT	0x0004	/* ... active (read only) */
#define  KYRA_INTCSR_LINT2_POL	0x0010	/* local interrupt 2 active high */
#define  KYRA_INTCSR_PCI_EN	0x0040	/* PCI interrupt enable */
#define  KYRA_INTCSR_LINT1_EDGE	0x0100	/* local interrupt 1 edge-triggered */
#define  KYRA_INTCSR_LINT1_CLR	0x0400	/* write 1: clear the edge latch */
#define  KYRA_INTCSR_LINT2_CLR	0x0800
/* The driver's settings: both inputs high, LINT1 on the edge, latches cleared */
#define  KYRA_INTCSR_DISABLE	(KYRA_INTCSR_LINT1_POL | KYRA_INTCSR_LINT2_POL | \
				 KYRA_INTCSR_LINT1_EDGE | KYRA_INTCSR_LINT1_CLR | \
				 KYRA_INTCSR_LINT2_CLR)			/* 0x0D12 */
#define  KYRA_INTCSR_ENABLE	(KYRA_INTCSR_DISABLE | KYRA_INTCSR_LINT1_EN | \
				 KYRA_INTCSR_PCI_EN)			/* 0x0D53 */
#define  KYRA_INTCSR_GONE	0xFFFF	/* a board that no longer answers */

/* Board ports (BAR2 offsets) */
#define KYRA_PORT_INTERRUPT	8
#define KYRA_PORT_TIMER		10	/* timer interrupts since the count was zeroed */
#define KYRA_PORT_RA		12	/* register-file address */
#define KYRA_PORT_RD		14	/* register-file data */

/* Register file */
#define KYRA_REG_ID		0	/* identification word */
#define KYRA_REG_CONTROL	1	/* timer and digital-input control */
#define  KYRA_CTL_DI_GROUPS	0x000F	/* bit k: input group k+1 enabled */
#define  KYRA_CTL_TIMER_IRQ	0x0100	/* a period's end interrupts */
#define  KYRA_CTL_BIT9		0x0200
#define  KYRA_CTL_BIT12		0x1000
#define  KYRA_CTL_TIMER_RUN	0x2000
#define  KYRA_CTL_TIMER_DIV	0x4000	/* period from register 18, else 2 */
#define  KYRA_CTL_DI_ENABLE	0x8000	/* digital inputs enabled */
/* Interrupt every (register 18 + 1) ticks, every (register 2 + 1) ticks */
#define  KYRA_TIMER_DIVIDER	(KYRA_CTL_TIMER_DIV | KYRA_CTL_TIMER_RUN | \
				 KYRA_CTL_BIT9 | KYRA_CTL_TIMER_IRQ)	/* 0x6300 */
#define  KYRA_TIMER_COMPARE	(KYRA_CTL_TIMER_RUN | KYRA_CTL_BIT9 | \
				 KYRA_CTL_TIMER_IRQ)			/* 0x2300 */
#define KYRA_REG_TIMER_CMP	2
#define KYRA_REG_DAC_DATA	3
#define KYRA_REG_DAC_FUNC	4	/* a function code, executed by register 5 */
#define  KYRA_DAC_FN_CLR_CODE	1
#define  KYRA_DAC_FN_SOFT_CLR	2
#define  KYRA_DAC_FN_RANGE_B	10
#define  KYRA_DAC_FN_RANGE_A	12
#define  KYRA_DAC_FN_RESET	15
#define KYRA_REG_DAC_CTL	5	/* write: control word; read: status */
#define  KYRA_DAC_CTL_EXECUTE	0x08
#define  KYRA_DAC_CTL_DATA	0x80	/* | KYRA_DAC_CTL_REWRITE | channel */
#define  KYRA_DAC_CTL_REWRITE	0x10
#define  KYRA_DAC_CTL_OFFSET	0x40	/* | channel */
#define  KYRA_DAC_CTL_GAIN	0x20	/* | channel */
#define  KYRA_DAC_STAT_BUSY	0x80
#define KYRA_REG_ADC1_DATA	6	/* write: command word; read: result */
#define KYRA_REG_ADC1_CTL	7	/* write: command code; read: state word */
#define KYRA_REG_DO		8	/* 8..15: outputs 8r+1..8r+8 */
#define  KYRA_DO_CHANGE		0x0100	/* << j: channel j changes ... */
#define  KYRA_DO_LEVEL		0x0001	/* << j: ... to this level */
#define KYRA_REG_DI		9	/* 9, 11, 13, 15: inputs 16k+1..16k+16 */
#define KYRA_REG_ADC2_DATA	16
#define KYRA_REG_ADC2_CTL	17
/* ADC command codes (control register); the state word is 0 when ready */
#define  KYRA_ADC_CMD_RANGE_4_7	0x10
#define  KYRA_ADC_CMD_RANGE_0_3	0x20
#define  KYRA_ADC_CMD_CHANNEL	0x40
#define  KYRA_ADC_CMD_START	0x80
#define  KYRA_ADC_CODE_MASK	0x1FFF	/* the result's 13-bit code */
#define KYRA_REG_TIMER_DIV	18
#define KYRA_REG_SELECT		20	/* bit 15: selection made; bits 2-0: selection */
#define  KYRA_SELECT_MADE	0x8000
#define KYRA_REG_DAC_CONFIG	32	/* bit n: DAC channel n fitted */
#define KYRA_REG_ADC_CONFIG	33	/* bit n: ADC1 channel n, bit 8 + n: ADC2 */
#define KYRA_REG_MODE48		48	/* three pairs: bits 0/4, 1/5, 2/6 */
#define KYRA_REG_BLOCK1		57	/* 57, 59, 61, 63 */
#define KYRA_REG_BLOCK2		73
#define KYRA_REG_BLOCK3		89
#define KYRA_REG_COUNT96	96
#define KYRA_REG_TIMER_RESET	117
#define  KYRA_TIMER_RESET_CODE	10	/* zeroes the timer port's count */
#define KYRA_REG_IOCFG_OUT	120	/* 120..123: output flags */
#define KYRA_REG_IOCFG_PRESENT	124	/* 124..127: presence flags */

#define KYRA_TIMER_HZ		1000000	/* the timer's time base */

#endif /* KYRA_REGS_H */
