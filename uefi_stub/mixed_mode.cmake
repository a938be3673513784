# 32-bit firmware: the IA32 and 32-bit handover entries, the switch into long
# mode, the thunk of each firmware call and the landing of a returning Exit.
# The host library holds the assembly alone, for the test that runs its
# 32-bit code (tests/unit/uefi/mixed_mode_test.cpp); that program supplies
# what the assembly reaches outside itself.
boot_component(uefi_mixed_mode
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode.S
    IMAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixed_mode_exit.cpp)
