# The module files as built (binutils and openssl look at them), and the
# modules loaded into the host-kernel layer.
include(${CMAKE_SOURCE_DIR}/cmake/Modules.cmake)
get_target_property(boot_dummy_ko module_dummy BOOT_MODULE_FILE)

# Two small modules of the loader's tests: a library and its user.
boot_kernel_module(modtest_lib SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/modtest_lib.cpp)
boot_kernel_module(modtest_user SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures/modtest_user.cpp
                   DEPENDS modtest_lib)
get_target_property(boot_modtest_lib_ko module_modtest_lib BOOT_MODULE_FILE)
get_target_property(boot_modtest_user_ko module_modtest_user BOOT_MODULE_FILE)

boot_unit_test(modules_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_file_test.cpp
               LIBS module_signing)
target_compile_definitions(modules_file_test PRIVATE
    DUMMY_KO="${boot_dummy_ko}" MODULE_CERT="${BOOT_MODULE_CERT}"
    BOOT_RELEASE_STRING="${BOOT_RELEASE}")
add_dependencies(modules_file_test module_dummy)
# std::regex trips a false warning of this compiler.
target_compile_options(modules_file_test PRIVATE -Wno-maybe-uninitialized)

boot_unit_test(modules_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_loader_test.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/dummy_test.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/net_core_test.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/module_fixture.cpp
               LIBS hostkernel module_signing)
target_compile_definitions(modules_test PRIVATE
    DUMMY_KO="${boot_dummy_ko}" MODULE_KEY="${BOOT_MODULE_KEY}" MODULE_CERT="${BOOT_MODULE_CERT}"
    MODTEST_LIB_KO="${boot_modtest_lib_ko}" MODTEST_USER_KO="${boot_modtest_user_ko}"
    BOOT_RELEASE_STRING="${BOOT_RELEASE}")
add_dependencies(modules_test module_dummy module_modtest_lib module_modtest_user)

# lancore and the NE2000 board module on the NS8390 chip model.
get_target_property(boot_lancore_ko module_lancore BOOT_MODULE_FILE)
get_target_property(boot_ne2k_board_ko module_ne2k_board BOOT_MODULE_FILE)
boot_unit_test(lancore_test
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/lancore_test.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/lancore_fixture.cpp
                       ${CMAKE_CURRENT_LIST_DIR}/module_fixture.cpp
               LIBS hostkernel ns8390_model module_signing)
target_compile_definitions(lancore_test PRIVATE
    LANCORE_KO="${boot_lancore_ko}" NE2K_BOARD_KO="${boot_ne2k_board_ko}" DUMMY_KO="${boot_dummy_ko}"
    MODULE_KEY="${BOOT_MODULE_KEY}" MODULE_CERT="${BOOT_MODULE_CERT}"
    BOOT_RELEASE_STRING="${BOOT_RELEASE}")
add_dependencies(lancore_test module_lancore module_ne2k_board)
