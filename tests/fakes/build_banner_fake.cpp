// The host tests' build-identification text; the image build generates the
// real one from the release it names.
#include "decompressor/placement/entropy.h"

alignas(8) const char boot_build_banner[32] = "bootimage host-test build";
const u32 boot_build_banner_size = sizeof boot_build_banner;
