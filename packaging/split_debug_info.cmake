# Run by the install step on the installed binary BINARY: moves its debug
# information and symbol table into a file of its own under DEBUG_DIR, named
# by the binary's build id as Debian's debug packages name theirs
# (DEBUG_DIR/.build-id/xx/yyyy.debug), and strips the binary, which keeps
# its build id and a link to that file. The binary stays as small and as
# quick to start as a plainly stripped one; the profiler finds the file by
# the build id. A binary without debug information is only stripped.
#
#   cmake -DBINARY=... -DDEBUG_DIR=... -DOBJCOPY=objcopy -DSTRIP=strip -DREADELF=readelf
#         -P split_debug_info.cmake

execute_process(COMMAND ${READELF} --notes --section-headers --wide ${BINARY}
                OUTPUT_VARIABLE elf_info COMMAND_ERROR_IS_FATAL ANY)
if(NOT elf_info MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no build id")
endif()
set(debug_file "${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")

if(elf_info MATCHES "\\.debug_info")
  get_filename_component(debug_file_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_file_dir}")
  execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections=zlib ${BINARY}
                          ${debug_file} COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${debug_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${debug_file}")
  set(debug_link --add-gnu-debuglink=${debug_file})
endif()
# What Debian's packaging strips from a program: the symbols, the debug
# sections and the compiler's notes, but not the build id.
execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note ${BINARY}
                COMMAND_ERROR_IS_FATAL ANY)
if(debug_link)
  execute_process(COMMAND ${OBJCOPY} ${debug_link} ${BINARY} COMMAND_ERROR_IS_FATAL ANY)
endif()
