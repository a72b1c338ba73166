# Read by cpack when it makes the package: the Debian version is
# 0.<number of commits>+g<7-digit hash>, which grows with every commit on a
# branch and names the commit the binary was built from.
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${CPACK_OSTREL_SOURCE_DIR}
                OUTPUT_VARIABLE ostrel_commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE ostrel_count_rc)
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${CPACK_OSTREL_SOURCE_DIR}
                OUTPUT_VARIABLE ostrel_hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE ostrel_hash_rc)
if(ostrel_count_rc EQUAL 0 AND ostrel_hash_rc EQUAL 0)
  set(CPACK_PACKAGE_VERSION "0.${ostrel_commits}+g${ostrel_hash}")
else()
  set(CPACK_PACKAGE_VERSION "0")
endif()
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
