# The module tools: the post-link step that completes a module linked with
# `ld -r`, and the signer (also a library, for the loader's tests).
find_package(OpenSSL REQUIRED)

add_library(module_signing STATIC ${CMAKE_CURRENT_LIST_DIR}/module/module_sign.cpp)
target_include_directories(module_signing PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(module_signing PRIVATE ${BOOT_HOST_FLAGS})
target_link_libraries(module_signing PUBLIC OpenSSL::Crypto boot_host_options)

add_executable(module_sign ${CMAKE_CURRENT_LIST_DIR}/module/sign_main.cpp)
target_link_libraries(module_sign PRIVATE module_signing)
target_compile_options(module_sign PRIVATE ${BOOT_HOST_FLAGS})

add_executable(module_postlink
    ${CMAKE_CURRENT_LIST_DIR}/module/postlink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module/postlink_elf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module/postlink_sites.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module/postlink_orc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module/postlink_notes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module/postlink_write.cpp)
target_include_directories(module_postlink PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(module_postlink PRIVATE ${BOOT_HOST_FLAGS})
# Capstone decodes the modules' code for the calls that carry no relocation.
target_link_libraries(module_postlink PRIVATE module_signing OpenSSL::Crypto capstone boot_host_options)
