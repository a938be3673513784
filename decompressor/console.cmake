# The boot console with the fatal stop, the formatter and the CPU feature
# words. The console and the string routines call each other; the host
# libraries name each other so the link resolves the cycle.
boot_component(console
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/console.cpp
    HOST_LIBS host_strings host_boot_info)
boot_component(format
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/format.cpp
    HOST_LIBS host_console host_strings)
boot_component(cpu_features
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpu_features.cpp)
