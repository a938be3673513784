boot_unit_test(firmware_tables_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_tables_test.cpp
    LIBS host_firmware_tables)
