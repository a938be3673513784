# The SEV entry points of the head, the identity maps and the early
# interrupt table.
boot_component(sev
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/sev.cpp
    HOST_LIBS $<TARGET_NAME_IF_EXISTS:host_ident_map> $<TARGET_NAME_IF_EXISTS:host_console>)
