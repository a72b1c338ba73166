# The Range header parser and the answer rules built on it.
ostrel_add_fuzzer(range_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/range_fuzz.cpp
                                     ${CMAKE_SOURCE_DIR}/static/byte_ranges.cpp)
# HTTP dates in all three forms, and formatting.
ostrel_add_fuzzer(http_date_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/http_date_fuzz.cpp)
# Entity-tag lists and the evaluation of the conditional headers.
ostrel_add_fuzzer(etag_precondition_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/etag_precondition_fuzz.cpp
                                                 ${CMAKE_SOURCE_DIR}/static/conditional.cpp)
