// Facts of the boot information block that only the host knows how to
// judge (what the firmware was told to provide): the memory map rows, the
// initrd with its checksum, the keyboard, disk and screen records. Printed as key=value lines of the report.
#pragma once

#include <stdint.h>

void report_block_facts(uint64_t block_phys);

// FNV-1a over a byte range: the QEMU tests compute the same over the
// initrd file they passed.
uint32_t fnv1a32(const uint8_t *p, uint64_t n);
