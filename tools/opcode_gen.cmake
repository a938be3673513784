# The decoder's constant attribute tables, generated from the opcode data file
# so that each row is written in one place.
set(opcode_gen_dir ${CMAKE_BINARY_DIR}/generated/opcode)
set(opcode_gen_out ${opcode_gen_dir}/opcode_tables_data.inc)
set(opcode_gen_data ${CMAKE_SOURCE_DIR}/decompressor/confidential/opcode_map.txt)
add_custom_command(
    OUTPUT ${opcode_gen_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${opcode_gen_dir}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/opcode_gen/opcode_gen.py
            ${opcode_gen_data} ${opcode_gen_out}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/opcode_gen/opcode_gen.py ${opcode_gen_data}
    COMMENT "Generating the opcode attribute tables")
add_custom_target(opcode_tables_data DEPENDS ${opcode_gen_out})
set_property(GLOBAL PROPERTY OPCODE_TABLES_INCLUDE_DIR ${opcode_gen_dir})
