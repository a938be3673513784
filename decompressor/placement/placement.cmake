# Entropy and the randomised choice of load addresses. The host libraries
# name what they call, so a test links just the unit it exercises; in the
# host world the build banner comes from the fakes.
boot_component(entropy
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/entropy.cpp
    HOST_LIBS host_console host_cpu_features host_boot_info boot_fakes)
boot_component(kaslr
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kaslr.cpp
    HOST_LIBS host_entropy host_firmware_tables host_cmdline host_strings host_console
              host_boot_info host_heap host_paging_switch)
