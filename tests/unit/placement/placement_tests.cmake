boot_unit_test(entropy_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/entropy_test.cpp
    LIBS host_entropy)
boot_unit_test(kaslr_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kaslr_test.cpp
    LIBS host_kaslr host_heap host_paging_switch)
