# The SEV entry points of the head, the identity maps and the early
# interrupt table.
boot_component(sev
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sev.cpp
    HOST_LIBS host_ident_map host_console)
