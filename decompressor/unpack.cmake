# Kernel unpacking and the stub heap, over zstd (read first: fragments are
# otherwise taken in name order).
include(${CMAKE_CURRENT_LIST_DIR}/zstd.cmake)
boot_component(heap SOURCES ${CMAKE_CURRENT_LIST_DIR}/heap.cpp)
boot_component(unpack
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
    HOST_LIBS host_heap host_zstd host_strings host_cpu_features)
target_include_directories(img_unpack SYSTEM PRIVATE ${BOOT_ZSTD_DIR})
target_include_directories(host_unpack SYSTEM PRIVATE ${BOOT_ZSTD_DIR})
