# Every dependency of the build and of its tests is required. A missing one
# stops the configure with what is missing and how to get it, so that no unit
# and no test is left out without a word.
include_guard(GLOBAL)
set(BOOT_DEPS_HINT "scripts/deps.sh installs every package the build needs")

# boot_require_program(<var> NAMES <names...> PACKAGE <Debian package>)
function(boot_require_program var)
    cmake_parse_arguments(A "" "PACKAGE" "NAMES" ${ARGN})
    find_program(${var} NAMES ${A_NAMES})
    if(NOT ${var} OR NOT EXISTS "${${var}}")
        message(FATAL_ERROR "Required program ${A_NAMES} not found: install the Debian package "
                            "${A_PACKAGE} (${BOOT_DEPS_HINT}).")
    endif()
endfunction()

# boot_require_library(<var> NAMES <names...> HEADER <header> PACKAGE <pkg>):
# the library in <var>, the folder holding the header in <var>_INCLUDE.
function(boot_require_library var)
    cmake_parse_arguments(A "" "HEADER;PACKAGE" "NAMES" ${ARGN})
    find_library(${var} NAMES ${A_NAMES})
    find_path(${var}_INCLUDE ${A_HEADER})
    if(NOT ${var} OR NOT EXISTS "${${var}}" OR NOT ${var}_INCLUDE)
        message(FATAL_ERROR "Required library ${A_NAMES} (header ${A_HEADER}) not found: install "
                            "the Debian package ${A_PACKAGE} (${BOOT_DEPS_HINT}).")
    endif()
endfunction()

# boot_require_file(<var> <default path> PACKAGE <pkg>): a file the tests
# use, in the cache so that another location can be named.
function(boot_require_file var default)
    cmake_parse_arguments(A "" "PACKAGE" "" ${ARGN})
    set(${var} "${default}" CACHE FILEPATH "Required file (Debian package ${A_PACKAGE})")
    if(NOT EXISTS "${${var}}")
        message(FATAL_ERROR "Required file ${${var}} not found: install the Debian package "
                            "${A_PACKAGE} (${BOOT_DEPS_HINT}), or name its location with "
                            "-D${var}=<path>.")
    endif()
endfunction()

# boot_require_package(<find_package name> PACKAGE <Debian packages>)
macro(boot_require_package name)
    cmake_parse_arguments(R "" "" "PACKAGE" ${ARGN})
    find_package(${name} QUIET)
    if(NOT ${name}_FOUND)
        message(FATAL_ERROR "Required CMake package ${name} not found: install the Debian "
                            "package(s) ${R_PACKAGE} (${BOOT_DEPS_HINT}).")
    endif()
endmacro()
