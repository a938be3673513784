// The record boot loaders find through the header's image_info_ofs. No code
// of the image reads it.
#include "image/boot_format.h"

extern "C" const image_info_record image_info;

extern "C" {
__attribute__((used, section(".rodata.image_info"), aligned(16))) const image_info_record image_info = {
    {IMAGE_INFO_MAGIC[0], IMAGE_INFO_MAGIC[1], IMAGE_INFO_MAGIC[2], IMAGE_INFO_MAGIC[3]},
    sizeof(image_info_record),
    sizeof(image_info_record),
    NODE_MAX_ACCEPTED,
};
}
