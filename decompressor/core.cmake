# The decompressor's library: memory and string routines and the command line.
# Both call the console, which calls back into the routines; the host
# libraries name each other so the link resolves the cycle. The host build's
# processor is the fake one: naming boot_fakes here puts it after the whole
# cycle on every link line, whatever order a test lists its libraries in.
boot_component(strings
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/string.cpp
    HOST_LIBS host_console boot_fakes)
# The routines must not be rewritten into calls to themselves.
target_compile_options(img_strings PRIVATE -fno-tree-loop-distribute-patterns)

boot_component(cmdline
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
    HOST_LIBS host_strings host_boot_info host_console boot_fakes)
