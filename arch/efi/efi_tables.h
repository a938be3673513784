// Firmware-owned records in both widths: system table, boot and runtime
// services, configuration tables, PI DXE services with the GCD memory
// descriptor, loaded image, text output and input, memory attribute, RNG and
// the memory-acceptance protocol. W is u64 or u32 (see efi_types.h); a
// service slot is a W holding the function's address. Every offset of both
// forms is pinned below.
#pragma once

#include "arch/efi/efi_types.h"

// Template for the table the firmware hands to a loaded image, from which the other service tables
// are reached. Alignment makes the two forms differ by more than field size: firmware_revision is
// a u32 at 32 in the 64-bit form, so 4 padding bytes put console_in_handle at 40, while in the
// 32-bit form it sits at 28 and the handle follows directly at 32.
template <typename W> struct efi_system_table_t {
    // Holds no W, so it is 24 bytes in both widths and the first slot of each table that starts
    // with it is at 24. Its crc32 covers the table contents, so changing a field by hand leaves
    // the checksum stale until it is recomputed.
    efi_table_header hdr;
    W firmware_vendor;
    u32 firmware_revision;
    W console_in_handle;
    W con_in;
    W console_out_handle;
    W con_out;
    W standard_error_handle;
    W std_err;
    W runtime_services;
    W boot_services;
    // A count of entries, not bytes. It bounds the array at configuration_table, whose elements
    // are efi_configuration_table_t of the same W.
    W number_of_table_entries;
    W configuration_table;
};

// The order of the members is the firmware ABI. Slot n, counted from 0, lies at 24 + n *
// sizeof(W): allocate_pages is slot 2, so 24 + 16 = 40 in the 64-bit form and 24 + 8 = 32 in the
// 32-bit one. Adding, dropping or moving a member shifts the ones after it, and a call would then
// reach a different service.
template <typename W> struct efi_boot_services_t {
    efi_table_header hdr;
    W raise_tpl;
    W restore_tpl;
    W allocate_pages;
    W free_pages;
    // Besides the map, the firmware returns the descriptor stride to walk it by and a key that
    // exit_boot_services requires.
    W get_memory_map;
    W allocate_pool;
    W free_pool;
    W create_event;
    W set_timer;
    W wait_for_event;
    W signal_event;
    W close_event;
    W check_event;
    W install_protocol_interface;
    W reinstall_protocol_interface;
    W uninstall_protocol_interface;
    W handle_protocol;
    // Holds slot 17 open, at 160 or 92. Without it register_protocol_notify and the slots after it
    // would move down by one W.
    W reserved;
    W register_protocol_notify;
    W locate_handle;
    W locate_device_path;
    W install_configuration_table;
    W load_image;
    W start_image;
    W exit;
    W unload_image;
    // Takes the key of the current memory map. An allocation made after the map was read can
    // change the map and make the key stale, so the call fails and the map has to be read again.
    // Once it succeeds, the boot services may no longer be called.
    W exit_boot_services;
    W get_next_monotonic_count;
    W stall;
    W set_watchdog_timer;
    W connect_controller;
    W disconnect_controller;
    W open_protocol;
    W close_protocol;
    W open_protocol_information;
    W protocols_per_handle;
    W locate_handle_buffer;
    W locate_protocol;
    W install_multiple_protocol_interfaces;
    W uninstall_multiple_protocol_interfaces;
    W calculate_crc32;
    W copy_mem;
    W set_mem;
    W create_event_ex;
};

// Laid out by the same slot rule as the boot services, with 14 slots. Unlike those, these services
// stay available after exit_boot_services has succeeded.
template <typename W> struct efi_runtime_services_t {
    efi_table_header hdr;
    W get_time;
    W set_time;
    W get_wakeup_time;
    W set_wakeup_time;
    // Moves the runtime services to the virtual addresses given in the passed map's virt_start
    // fields; the firmware accepts this once per boot.
    W set_virtual_address_map;
    W convert_pointer;
    W get_variable;
    W get_next_variable_name;
    W set_variable;
    W get_next_high_monotonic_count;
    W reset_system;
    W update_capsule;
    W query_capsule_capabilities;
    W query_variable_info;
};

// One element of the array the system table points to. The GUID is a byte array, so vendor_table
// is at 16 in both forms, but the stride is 24 or 20: walking a 32-bit array with the 64-bit form
// goes wrong from the second entry on.
template <typename W> struct efi_configuration_table_t {
    efi_guid vendor_guid;
    // Address of the table itself. What lies there is told only by vendor_guid, so match that with
    // efi_guid_equal before reading through it.
    W vendor_table;
};

// PI DXE services (global coherency domain and dispatcher).
template <typename W> struct efi_dxe_services_t {
    // The table is found through the configuration table entry with EFI_DXE_SERVICES_TABLE_GUID,
    // not through a field of the system table. Its 18 slots follow the header: 24 + 18 * 8 = 168
    // bytes, or 24 + 18 * 4 = 96.
    efi_table_header hdr;
    W add_memory_space;
    W allocate_memory_space;
    W free_memory_space;
    W remove_memory_space;
    // Fills an efi_gcd_memory_space_descriptor_t, which must be the form of the firmware's width
    // because the two differ in size.
    W get_memory_space_descriptor;
    W set_memory_space_attributes;
    W get_memory_space_map;
    W add_io_space;
    W allocate_io_space;
    W free_io_space;
    W remove_io_space;
    W get_io_space_descriptor;
    W get_io_space_map;
    W dispatch;
    W schedule;
    W trust;
    W process_firmware_volume;
    W set_memory_space_capabilities;
};

// EFI_GCD_MEMORY_TYPE
inline constexpr u32 EFI_GCD_MEMORY_TYPE_NON_EXISTENT = 0;
inline constexpr u32 EFI_GCD_MEMORY_TYPE_RESERVED = 1;
// These numbers belong to gcd_memory_type and must not be mixed with efi_memory_type: 2 is system
// memory here but EFI_LOADER_DATA in the memory map, and unaccepted memory is 6 here but 15 there.
inline constexpr u32 EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;
inline constexpr u32 EFI_GCD_MEMORY_TYPE_MEMORY_MAPPED_IO = 3;
inline constexpr u32 EFI_GCD_MEMORY_TYPE_PERSISTENT = 4;
inline constexpr u32 EFI_GCD_MEMORY_TYPE_MORE_RELIABLE = 5;
inline constexpr u32 EFI_GCD_MEMORY_TYPE_UNACCEPTED = 6;

// Four u64 fields put gcd_memory_type at 32 in both forms. The 64-bit form then pads to 40 for
// image_handle. The 32-bit form continues at 36 and ends at 44, and the 8-byte alignment of u64
// rounds its size up to 48.
template <typename W> struct efi_gcd_memory_space_descriptor_t {
    u64 base_address;
    // Counted in bytes, unlike the pages field of efi_memory_descriptor, which counts 4096-byte
    // units.
    u64 length;
    // The EFI_MEMORY_ bits the range can support; attributes holds those in force now.
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    W image_handle;
    W device_handle;
};

// Mixes u32, W and u64 fields, so the padding falls in different places in the two forms and an
// offset of one cannot be scaled into the other.
template <typename W> struct efi_loaded_image_t {
    u32 revision;
    W parent_handle;
    W system_table;
    W device_handle;
    W file_path;
    W reserved;
    // Size of load_options in bytes, not characters. It is the only bound the record gives for
    // that buffer.
    u32 load_options_size;
    W load_options;
    W image_base;
    // A u64 in both forms. In the 32-bit form image_base ends at 36, so 4 padding bytes bring this
    // field to 40; declared as W it would sit at 36 and pull the fields behind it out of place.
    u64 image_size;
    // This and image_data_type hold efi_memory_type values.
    u32 image_code_type;
    u32 image_data_type;
    W unload;
};

// A protocol has no table header, so its slots start at offset 0. Its functions take the address
// of this record as their first argument.
template <typename W> struct efi_simple_text_output_t {
    W reset;
    W output_string;
    W test_string;
    W query_mode;
    W set_mode;
    W set_attribute;
    W clear_screen;
    W set_cursor_position;
    W enable_cursor;
    // The address of an efi_simple_text_output_mode, not a function. Nine slots precede it: 9 * 8
    // = 72, or 9 * 4 = 36.
    W mode;
};

// Not a template, since no field depends on the firmware width. Five s32 fields put cursor_visible
// at 20, and tail padding rounds the size to 24.
struct efi_simple_text_output_mode {
    // The number of modes, so valid mode numbers run from 0 to max_mode - 1.
    s32 max_mode;
    s32 mode;
    s32 attribute;
    s32 cursor_column;
    s32 cursor_row;
    u8 cursor_visible;
};

template <typename W> struct efi_simple_text_input_t {
    W reset;
    // Does not wait: with no key pending it returns EFI_NOT_READY, otherwise it fills an
    // efi_input_key.
    W read_key_stroke;
    // An event to pass to wait_for_event, not a function to call.
    W wait_for_key;
};

// A key without a character, such as an arrow, has unicode_char 0 and is told apart by scan_code.
struct efi_input_key {
    u16 scan_code;
    u16 unicode_char;
};

// Setting adds the given attribute bits and clearing removes them; neither replaces the whole set.
// Making a read-only range writable therefore takes clear_memory_attributes with EFI_MEMORY_RO.
template <typename W> struct efi_memory_attribute_protocol_t {
    W get_memory_attributes;
    W set_memory_attributes;
    W clear_memory_attributes;
};

template <typename W> struct efi_rng_protocol_t {
    W get_info;
    W get_rng;
};

// Only the first member (accept every unaccepted range) is used.
template <typename W> struct memory_acceptance_protocol_t {
    // At offset 0 whatever W is; only the width of the address read from it changes.
    W allocate_unaccepted_memory;
};

// ---------------------------------------------------------------------------
// Offsets: 64-bit form first, then the 32-bit form.

#define EFI_AT(type, field, off) static_assert(__builtin_offsetof(type, field) == (off), #type "." #field)

// A mismatch stops the build with the type and field named in the message.
EFI_AT(efi_system_table_t<u64>, firmware_vendor, 24);
EFI_AT(efi_system_table_t<u64>, firmware_revision, 32);
EFI_AT(efi_system_table_t<u64>, console_in_handle, 40);
EFI_AT(efi_system_table_t<u64>, con_in, 48);
EFI_AT(efi_system_table_t<u64>, console_out_handle, 56);
EFI_AT(efi_system_table_t<u64>, con_out, 64);
EFI_AT(efi_system_table_t<u64>, standard_error_handle, 72);
EFI_AT(efi_system_table_t<u64>, std_err, 80);
EFI_AT(efi_system_table_t<u64>, runtime_services, 88);
EFI_AT(efi_system_table_t<u64>, boot_services, 96);
EFI_AT(efi_system_table_t<u64>, number_of_table_entries, 104);
EFI_AT(efi_system_table_t<u64>, configuration_table, 112);
static_assert(sizeof(efi_system_table_t<u64>) == 120);
EFI_AT(efi_system_table_t<u32>, firmware_vendor, 24);
EFI_AT(efi_system_table_t<u32>, firmware_revision, 28);
EFI_AT(efi_system_table_t<u32>, console_in_handle, 32);
EFI_AT(efi_system_table_t<u32>, con_in, 36);
EFI_AT(efi_system_table_t<u32>, console_out_handle, 40);
EFI_AT(efi_system_table_t<u32>, con_out, 44);
EFI_AT(efi_system_table_t<u32>, standard_error_handle, 48);
EFI_AT(efi_system_table_t<u32>, std_err, 52);
EFI_AT(efi_system_table_t<u32>, runtime_services, 56);
EFI_AT(efi_system_table_t<u32>, boot_services, 60);
EFI_AT(efi_system_table_t<u32>, number_of_table_entries, 64);
EFI_AT(efi_system_table_t<u32>, configuration_table, 68);
static_assert(sizeof(efi_system_table_t<u32>) == 72);

EFI_AT(efi_boot_services_t<u64>, raise_tpl, 24);
EFI_AT(efi_boot_services_t<u64>, allocate_pages, 40);
EFI_AT(efi_boot_services_t<u64>, free_pages, 48);
EFI_AT(efi_boot_services_t<u64>, get_memory_map, 56);
EFI_AT(efi_boot_services_t<u64>, allocate_pool, 64);
EFI_AT(efi_boot_services_t<u64>, free_pool, 72);
EFI_AT(efi_boot_services_t<u64>, create_event, 80);
EFI_AT(efi_boot_services_t<u64>, set_timer, 88);
EFI_AT(efi_boot_services_t<u64>, wait_for_event, 96);
EFI_AT(efi_boot_services_t<u64>, close_event, 112);
EFI_AT(efi_boot_services_t<u64>, handle_protocol, 152);
EFI_AT(efi_boot_services_t<u64>, reserved, 160);
EFI_AT(efi_boot_services_t<u64>, locate_device_path, 184);
EFI_AT(efi_boot_services_t<u64>, install_configuration_table, 192);
EFI_AT(efi_boot_services_t<u64>, load_image, 200);
EFI_AT(efi_boot_services_t<u64>, exit, 216);
EFI_AT(efi_boot_services_t<u64>, exit_boot_services, 232);
EFI_AT(efi_boot_services_t<u64>, stall, 248);
EFI_AT(efi_boot_services_t<u64>, connect_controller, 264);
EFI_AT(efi_boot_services_t<u64>, disconnect_controller, 272);
EFI_AT(efi_boot_services_t<u64>, open_protocol, 280);
EFI_AT(efi_boot_services_t<u64>, locate_handle_buffer, 312);
EFI_AT(efi_boot_services_t<u64>, locate_protocol, 320);
EFI_AT(efi_boot_services_t<u64>, calculate_crc32, 344);
EFI_AT(efi_boot_services_t<u64>, create_event_ex, 368);
// Header plus 44 slots: 24 + 44 * 8 = 376; the 32-bit form gives 24 + 44 * 4 = 200.
static_assert(sizeof(efi_boot_services_t<u64>) == 376);
EFI_AT(efi_boot_services_t<u32>, raise_tpl, 24);
EFI_AT(efi_boot_services_t<u32>, allocate_pages, 32);
EFI_AT(efi_boot_services_t<u32>, free_pages, 36);
EFI_AT(efi_boot_services_t<u32>, get_memory_map, 40);
EFI_AT(efi_boot_services_t<u32>, allocate_pool, 44);
EFI_AT(efi_boot_services_t<u32>, free_pool, 48);
EFI_AT(efi_boot_services_t<u32>, create_event, 52);
EFI_AT(efi_boot_services_t<u32>, set_timer, 56);
EFI_AT(efi_boot_services_t<u32>, wait_for_event, 60);
EFI_AT(efi_boot_services_t<u32>, close_event, 68);
EFI_AT(efi_boot_services_t<u32>, handle_protocol, 88);
EFI_AT(efi_boot_services_t<u32>, reserved, 92);
EFI_AT(efi_boot_services_t<u32>, locate_device_path, 104);
EFI_AT(efi_boot_services_t<u32>, install_configuration_table, 108);
EFI_AT(efi_boot_services_t<u32>, load_image, 112);
EFI_AT(efi_boot_services_t<u32>, exit, 120);
EFI_AT(efi_boot_services_t<u32>, exit_boot_services, 128);
EFI_AT(efi_boot_services_t<u32>, stall, 136);
EFI_AT(efi_boot_services_t<u32>, connect_controller, 144);
EFI_AT(efi_boot_services_t<u32>, disconnect_controller, 148);
EFI_AT(efi_boot_services_t<u32>, open_protocol, 152);
EFI_AT(efi_boot_services_t<u32>, locate_handle_buffer, 168);
EFI_AT(efi_boot_services_t<u32>, locate_protocol, 172);
EFI_AT(efi_boot_services_t<u32>, calculate_crc32, 184);
EFI_AT(efi_boot_services_t<u32>, create_event_ex, 196);
static_assert(sizeof(efi_boot_services_t<u32>) == 200);

EFI_AT(efi_runtime_services_t<u64>, get_time, 24);
EFI_AT(efi_runtime_services_t<u64>, set_virtual_address_map, 56);
EFI_AT(efi_runtime_services_t<u64>, get_variable, 72);
EFI_AT(efi_runtime_services_t<u64>, get_next_variable_name, 80);
EFI_AT(efi_runtime_services_t<u64>, set_variable, 88);
EFI_AT(efi_runtime_services_t<u64>, reset_system, 104);
EFI_AT(efi_runtime_services_t<u64>, query_variable_info, 128);
static_assert(sizeof(efi_runtime_services_t<u64>) == 136);
EFI_AT(efi_runtime_services_t<u32>, get_time, 24);
EFI_AT(efi_runtime_services_t<u32>, get_variable, 48);
EFI_AT(efi_runtime_services_t<u32>, set_variable, 56);
EFI_AT(efi_runtime_services_t<u32>, query_variable_info, 76);
static_assert(sizeof(efi_runtime_services_t<u32>) == 80);

EFI_AT(efi_configuration_table_t<u64>, vendor_table, 16);
static_assert(sizeof(efi_configuration_table_t<u64>) == 24);
EFI_AT(efi_configuration_table_t<u32>, vendor_table, 16);
static_assert(sizeof(efi_configuration_table_t<u32>) == 20);

EFI_AT(efi_dxe_services_t<u64>, add_memory_space, 24);
EFI_AT(efi_dxe_services_t<u64>, get_memory_space_descriptor, 56);
EFI_AT(efi_dxe_services_t<u64>, set_memory_space_attributes, 64);
EFI_AT(efi_dxe_services_t<u64>, get_memory_space_map, 72);
EFI_AT(efi_dxe_services_t<u64>, process_firmware_volume, 152);
EFI_AT(efi_dxe_services_t<u64>, set_memory_space_capabilities, 160);
static_assert(sizeof(efi_dxe_services_t<u64>) == 168);
EFI_AT(efi_dxe_services_t<u32>, get_memory_space_descriptor, 40);
EFI_AT(efi_dxe_services_t<u32>, set_memory_space_attributes, 44);
EFI_AT(efi_dxe_services_t<u32>, set_memory_space_capabilities, 92);
static_assert(sizeof(efi_dxe_services_t<u32>) == 96);

EFI_AT(efi_gcd_memory_space_descriptor_t<u64>, length, 8);
EFI_AT(efi_gcd_memory_space_descriptor_t<u64>, capabilities, 16);
EFI_AT(efi_gcd_memory_space_descriptor_t<u64>, attributes, 24);
EFI_AT(efi_gcd_memory_space_descriptor_t<u64>, gcd_memory_type, 32);
EFI_AT(efi_gcd_memory_space_descriptor_t<u64>, image_handle, 40);
EFI_AT(efi_gcd_memory_space_descriptor_t<u64>, device_handle, 48);
static_assert(sizeof(efi_gcd_memory_space_descriptor_t<u64>) == 56);
EFI_AT(efi_gcd_memory_space_descriptor_t<u32>, gcd_memory_type, 32);
EFI_AT(efi_gcd_memory_space_descriptor_t<u32>, image_handle, 36);
EFI_AT(efi_gcd_memory_space_descriptor_t<u32>, device_handle, 40);
// Holds only where u64 is aligned to 8 inside a struct; with 4-byte alignment the size would be 44
// and the build would stop here.
static_assert(sizeof(efi_gcd_memory_space_descriptor_t<u32>) == 48);

EFI_AT(efi_loaded_image_t<u64>, parent_handle, 8);
EFI_AT(efi_loaded_image_t<u64>, system_table, 16);
EFI_AT(efi_loaded_image_t<u64>, device_handle, 24);
EFI_AT(efi_loaded_image_t<u64>, file_path, 32);
EFI_AT(efi_loaded_image_t<u64>, reserved, 40);
EFI_AT(efi_loaded_image_t<u64>, load_options_size, 48);
EFI_AT(efi_loaded_image_t<u64>, load_options, 56);
EFI_AT(efi_loaded_image_t<u64>, image_base, 64);
EFI_AT(efi_loaded_image_t<u64>, image_size, 72);
EFI_AT(efi_loaded_image_t<u64>, image_code_type, 80);
EFI_AT(efi_loaded_image_t<u64>, image_data_type, 84);
EFI_AT(efi_loaded_image_t<u64>, unload, 88);
static_assert(sizeof(efi_loaded_image_t<u64>) == 96);
EFI_AT(efi_loaded_image_t<u32>, parent_handle, 4);
EFI_AT(efi_loaded_image_t<u32>, system_table, 8);
EFI_AT(efi_loaded_image_t<u32>, device_handle, 12);
EFI_AT(efi_loaded_image_t<u32>, file_path, 16);
EFI_AT(efi_loaded_image_t<u32>, reserved, 20);
EFI_AT(efi_loaded_image_t<u32>, load_options_size, 24);
EFI_AT(efi_loaded_image_t<u32>, load_options, 28);
EFI_AT(efi_loaded_image_t<u32>, image_base, 32);
EFI_AT(efi_loaded_image_t<u32>, image_size, 40);
EFI_AT(efi_loaded_image_t<u32>, image_code_type, 48);
EFI_AT(efi_loaded_image_t<u32>, image_data_type, 52);
EFI_AT(efi_loaded_image_t<u32>, unload, 56);
// unload ends at 60, and the alignment of image_size rounds the size up to 64.
static_assert(sizeof(efi_loaded_image_t<u32>) == 64);

EFI_AT(efi_simple_text_output_t<u64>, output_string, 8);
EFI_AT(efi_simple_text_output_t<u64>, clear_screen, 48);
EFI_AT(efi_simple_text_output_t<u64>, mode, 72);
static_assert(sizeof(efi_simple_text_output_t<u64>) == 80);
EFI_AT(efi_simple_text_output_t<u32>, output_string, 4);
EFI_AT(efi_simple_text_output_t<u32>, clear_screen, 24);
EFI_AT(efi_simple_text_output_t<u32>, mode, 36);
static_assert(sizeof(efi_simple_text_output_t<u32>) == 40);
EFI_AT(efi_simple_text_output_mode, cursor_visible, 20);
static_assert(sizeof(efi_simple_text_output_mode) == 24);

EFI_AT(efi_simple_text_input_t<u64>, read_key_stroke, 8);
EFI_AT(efi_simple_text_input_t<u64>, wait_for_key, 16);
EFI_AT(efi_simple_text_input_t<u32>, read_key_stroke, 4);
EFI_AT(efi_simple_text_input_t<u32>, wait_for_key, 8);
EFI_AT(efi_input_key, unicode_char, 2);
static_assert(sizeof(efi_input_key) == 4);

EFI_AT(efi_memory_attribute_protocol_t<u64>, set_memory_attributes, 8);
EFI_AT(efi_memory_attribute_protocol_t<u64>, clear_memory_attributes, 16);
EFI_AT(efi_memory_attribute_protocol_t<u32>, set_memory_attributes, 4);
EFI_AT(efi_memory_attribute_protocol_t<u32>, clear_memory_attributes, 8);
EFI_AT(efi_rng_protocol_t<u64>, get_rng, 8);
EFI_AT(efi_rng_protocol_t<u32>, get_rng, 4);
EFI_AT(memory_acceptance_protocol_t<u64>, allocate_unaccepted_memory, 0);

#undef EFI_AT

// Both forms of a record, for code that picks one by the firmware width.
typedef efi_system_table_t<u64> efi_system_table64;
// The width has to be that of the firmware, not of the running code: 32-bit firmware's tables need
// the 32-bit form even when 64-bit code reads them.
typedef efi_system_table_t<u32> efi_system_table32;
typedef efi_boot_services_t<u64> efi_boot_services64;
typedef efi_boot_services_t<u32> efi_boot_services32;
typedef efi_runtime_services_t<u64> efi_runtime_services64;
typedef efi_runtime_services_t<u32> efi_runtime_services32;
typedef efi_loaded_image_t<u64> efi_loaded_image64;
typedef efi_loaded_image_t<u32> efi_loaded_image32;
