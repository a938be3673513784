# Loadable modules of the host kernel, built with the host's conventions:
# the kernel code model, a traced entry with 16 bytes of padding before each
# function, indirect-branch landing pads, return and indirect-call thunks,
# the stack protector through the host's per-CPU guard and unwind tables the
# post-link tool turns into the host's unwinder records.
#
# boot_kernel_module(<name> SOURCES <files...> [DEPENDS <modules...>]) makes
# <name>.ko in the current binary folder (target module_<name>; property
# BOOT_MODULE_FILE names the file): the objects linked with
# `ld -r` together with a generated module record, completed by
# module_postlink and signed by module_sign with the build's key.

set(BOOT_MODULE_FLAGS
    -std=gnu++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-pic -fno-pie -mcmodel=kernel -mno-red-zone -mgeneral-regs-only -fno-common
    -fno-strict-aliasing -fno-delete-null-pointer-checks -fno-jump-tables
    -pg -mfentry -mrecord-mcount -fpatchable-function-entry=16,16 -falign-functions=16
    -mfunction-return=thunk-extern -mindirect-branch=thunk-extern -mindirect-branch-register
    -fcf-protection=branch
    -fstack-protector-strong -mstack-protector-guard=tls -mstack-protector-guard-reg=gs
    -mstack-protector-guard-symbol=__ref_stack_chk_guard
    -fasynchronous-unwind-tables
    -fno-builtin -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# The build's module signing key: made once in the build tree, never kept
# in the sources.
set(BOOT_MODULE_KEY_DIR "${CMAKE_BINARY_DIR}/certs")
set(BOOT_MODULE_KEY "${BOOT_MODULE_KEY_DIR}/signing_key.pem")
set(BOOT_MODULE_CERT "${BOOT_MODULE_KEY_DIR}/signing_key.x509")

function(boot_module_signing_key)
    if(TARGET module_signing_key)
        return()
    endif()
    add_custom_command(
        OUTPUT ${BOOT_MODULE_KEY} ${BOOT_MODULE_CERT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${BOOT_MODULE_KEY_DIR}
        COMMAND module_sign genkey ${BOOT_MODULE_KEY} ${BOOT_MODULE_CERT}
        # Only an order on the signer: rebuilding it must not replace a key
        # a host may already trust.
        COMMENT "Generating the build's module signing key")
    add_custom_target(module_signing_key DEPENDS ${BOOT_MODULE_KEY} ${BOOT_MODULE_CERT})
endfunction()

function(boot_kernel_module name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
    boot_module_signing_key()

    set(MODULE_NAME ${name})
    string(REPLACE ";" "," MODULE_DEPENDS "${A_DEPENDS}")
    set(record ${CMAKE_CURRENT_BINARY_DIR}/${name}.mod.cpp)
    configure_file(${CMAKE_SOURCE_DIR}/tools/module/module_record.cpp.in ${record} @ONLY)

    add_library(module_${name}_objs OBJECT ${A_SOURCES} ${record})
    target_include_directories(module_${name}_objs PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(module_${name}_objs PRIVATE BOOT_MODULE KBUILD_MODNAME="${name}")
    target_compile_options(module_${name}_objs PRIVATE ${BOOT_MODULE_FLAGS})
    set_target_properties(module_${name}_objs PROPERTIES POSITION_INDEPENDENT_CODE OFF)

    set(linked ${CMAKE_CURRENT_BINARY_DIR}/${name}.linked.o)
    set(unsigned ${CMAKE_CURRENT_BINARY_DIR}/${name}.ko.unsigned)
    set(signed ${CMAKE_CURRENT_BINARY_DIR}/${name}.ko)
    add_custom_command(
        OUTPUT ${signed} ${unsigned} ${linked}
        COMMAND ${CMAKE_LINKER} -r -o ${linked} $<TARGET_OBJECTS:module_${name}_objs>
        COMMAND module_postlink ${linked} ${unsigned}
        COMMAND module_sign sign ${BOOT_MODULE_KEY} ${BOOT_MODULE_CERT} ${unsigned} ${signed}
        DEPENDS module_${name}_objs $<TARGET_OBJECTS:module_${name}_objs>
                module_postlink module_sign ${BOOT_MODULE_KEY} ${BOOT_MODULE_CERT}
        COMMAND_EXPAND_LISTS
        COMMENT "Linking, completing and signing the module ${name}")
    add_custom_target(module_${name} ALL DEPENDS ${signed})
    add_dependencies(module_${name} module_signing_key)
    set_target_properties(module_${name} PROPERTIES BOOT_MODULE_FILE ${signed})
endfunction()
