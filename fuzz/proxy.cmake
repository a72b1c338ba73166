# Backend response heads: finding the end, parsing, and the framing decision.
ostrel_add_fuzzer(backend_response_head_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/backend_response_head_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/proxy/response_head.cpp
          ${CMAKE_SOURCE_DIR}/http/chunked.cpp
          ${CMAKE_SOURCE_DIR}/http/header_map.cpp
          ${CMAKE_SOURCE_DIR}/http/header_name_set.cpp)

# Chunked backend bodies, fed in pieces through a bounded buffer as the
# transport reads them.
ostrel_add_fuzzer(backend_chunked_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/backend_chunked_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/http/chunked.cpp
          ${CMAKE_SOURCE_DIR}/http/header_map.cpp)

# The query cleaner of the reverse proxy.
ostrel_add_fuzzer(query_clean_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/query_clean_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/proxy/query_clean.cpp)

# gzip-encoded backend bodies, fed and drained in pieces of varying size.
find_package(ZLIB REQUIRED)
ostrel_add_fuzzer(gzip_decoder_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/gzip_decoder_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/proxy/gzip_decoder.cpp)
target_link_libraries(gzip_decoder_fuzz PRIVATE ZLIB::ZLIB)
