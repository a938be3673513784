# The host world: tools, tests and fakes with the normal toolchain.

set(BOOT_HOST_FLAGS -g -O1 -Wall -Wextra -Wno-unused-parameter)
add_library(boot_host_options INTERFACE)
target_compile_features(boot_host_options INTERFACE cxx_std_20)
if(BOOT_SANITIZE)
    target_compile_options(boot_host_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(boot_host_options INTERFACE -fsanitize=address,undefined)
endif()

include(GoogleTest)

# boot_unit_test(<name> SOURCES <files...> [LIBS <targets...>])
# A GoogleTest program whose tests CTest runs one by one, in parallel.
function(boot_unit_test name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(${name} PRIVATE BOOT_HOST)
    target_compile_options(${name} PRIVATE ${BOOT_HOST_FLAGS})
    target_link_libraries(${name} PRIVATE ${A_LIBS} boot_fakes GTest::gtest GTest::gtest_main
                          Threads::Threads boot_host_options)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit)
endfunction()
