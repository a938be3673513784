# The decompressor's main routine on the boot-protocol roads.
boot_component(decompressor_main
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
