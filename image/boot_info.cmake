boot_component(boot_info
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/boot_info.cpp
    HOST_LIBS host_strings)
