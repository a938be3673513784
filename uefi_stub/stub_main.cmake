# The entries, the main flow, memory protection and the paging-level switch,
# and the steps still in their "nothing found" form.
set(uefi_main_host_libs
    $<TARGET_NAME_IF_EXISTS:host_uefi_firmware> $<TARGET_NAME_IF_EXISTS:host_paging_switch>
    $<TARGET_NAME_IF_EXISTS:host_sev> $<TARGET_NAME_IF_EXISTS:host_entropy>
    $<TARGET_NAME_IF_EXISTS:host_unpack> $<TARGET_NAME_IF_EXISTS:host_strings>
    $<TARGET_NAME_IF_EXISTS:host_boot_info>)
# Until the firmware-access units are wired in, the image keeps entries that
# answer EFI_UNSUPPORTED, so that the tree links meanwhile.
set(uefi_core_wired TRUE)
file(GLOB uefi_fragments ${CMAKE_CURRENT_LIST_DIR}/*.cmake)
set(uefi_fragment_text "")
foreach(f IN LISTS uefi_fragments)
    file(READ ${f} t)
    string(APPEND uefi_fragment_text "${t}")
endforeach()
foreach(unit firmware stub_console stub_options memory_map exit_boot)
    string(FIND "${uefi_fragment_text}" "/${unit}.cpp" at)
    if(at EQUAL -1)
        set(uefi_core_wired FALSE)
    endif()
endforeach()
if(uefi_core_wired)
    boot_component(uefi_main
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/stub_entry.cpp
                ${CMAKE_CURRENT_LIST_DIR}/memory_protection.cpp
                ${CMAKE_CURRENT_LIST_DIR}/pending_calls.cpp
        IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/efi_entry.S
        HOST_LIBS ${uefi_main_host_libs})
else()
    boot_component(uefi_main IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/efi_entry.S)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/efi_entry.S PROPERTIES COMPILE_DEFINITIONS EFI_ENTRY_UNSUPPORTED)
endif()
