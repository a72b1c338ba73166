set(OSTREL_HTTP_PARSE_SOURCES
  ${CMAKE_SOURCE_DIR}/server/chunked.cpp
  ${CMAKE_SOURCE_DIR}/server/header_map.cpp
  ${CMAKE_SOURCE_DIR}/server/http1_parse.cpp
  ${CMAKE_SOURCE_DIR}/server/reason_phrase.cpp
  ${CMAKE_SOURCE_DIR}/server/request.cpp)
ostrel_add_fuzzer(request_head_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/request_head_fuzz.cpp
                  ${OSTREL_HTTP_PARSE_SOURCES})
ostrel_add_fuzzer(chunked_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/chunked_fuzz.cpp
                  ${OSTREL_HTTP_PARSE_SOURCES})
# The ClientHello fields behind the TLS server's choices.
ostrel_add_fuzzer(tls_client_hello_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/tls_client_hello_fuzz.cpp
                  ${CMAKE_SOURCE_DIR}/server/tls_client_hello.cpp)
