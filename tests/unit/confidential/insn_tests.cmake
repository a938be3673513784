# The instruction decoder and its tables; the differential tests against
# Capstone and GNU libopcodes, which the project installs and never ships.
boot_unit_test(insn_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/insn_tables_test.cpp ${CMAKE_CURRENT_LIST_DIR}/insn_decode_test.cpp
    LIBS host_insn)
boot_unit_test(insn_unbound_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/insn_unbound_test.cpp
    LIBS host_insn)

set(insn_known_differences ${CMAKE_CURRENT_LIST_DIR}/insn_known_differences.txt)
add_library(insn_oracle STATIC
    ${CMAKE_CURRENT_LIST_DIR}/insn_oracle.cpp ${CMAKE_CURRENT_LIST_DIR}/insn_classify.cpp)
target_include_directories(insn_oracle PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(insn_oracle PRIVATE ${BOOT_HOST_FLAGS})
target_include_directories(insn_oracle PRIVATE ${BOOT_CAPSTONE_LIB_INCLUDE} ${BOOT_OPCODES_LIB_INCLUDE})
target_link_libraries(insn_oracle PUBLIC host_insn ${BOOT_CAPSTONE_LIB} ${BOOT_OPCODES_LIB} ${BOOT_BFD_LIB}
                      boot_host_options)

add_executable(insn_sweep ${CMAKE_CURRENT_LIST_DIR}/insn_sweep.cpp)
target_compile_definitions(insn_sweep PRIVATE INSN_KNOWN_DIFFERENCES="${insn_known_differences}")
target_compile_options(insn_sweep PRIVATE ${BOOT_HOST_FLAGS})
target_link_libraries(insn_sweep PRIVATE insn_oracle)
# The full sweep, by hand: ninja insn_sweep_full
add_custom_target(insn_sweep_full COMMAND insn_sweep USES_TERMINAL)

boot_unit_test(insn_diff_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/insn_diff_test.cpp
    LIBS insn_oracle)
target_compile_definitions(insn_diff_test PRIVATE INSN_KNOWN_DIFFERENCES="${insn_known_differences}")

add_test(NAME insn_opcode_gen_test
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/insn_opcode_gen_test.py
                 ${CMAKE_SOURCE_DIR}/tools/opcode_gen/opcode_gen.py)
set_tests_properties(insn_opcode_gen_test PROPERTIES LABELS unit)
