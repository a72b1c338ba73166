# Writes OUTPUT with the build's version text: branch name, ".", and the
# first seven digits of the commit hash. Only rewrites the file on change.
execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE branch_rc)
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE hash_rc)
set(version "")
if(branch_rc EQUAL 0 AND hash_rc EQUAL 0)
  string(SUBSTRING "${hash}" 0 7 short)
  set(version "${branch}.${short}")
endif()
set(content "// Generated at build time.\nnamespace ostrel {\nextern const char* const Version;\nconst char* const Version = \"${version}\";\n}  // namespace ostrel\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
