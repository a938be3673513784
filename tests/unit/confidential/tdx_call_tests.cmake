# The all-registers TDCALL routine, run as assembled.
boot_unit_test(tdx_call_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdx_call_test.cpp
    LIBS host_tdx)
