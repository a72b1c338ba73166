set(OSTREL_HTTP_PARSE_SOURCES
  ${CMAKE_SOURCE_DIR}/http/chunked.cpp
  ${CMAKE_SOURCE_DIR}/http/header_map.cpp
  ${CMAKE_SOURCE_DIR}/http/http1_parse.cpp
  ${CMAKE_SOURCE_DIR}/http/reason_phrase.cpp
  ${CMAKE_SOURCE_DIR}/http/request.cpp
  ${CMAKE_SOURCE_DIR}/http/request_syntax.cpp)
ostrel_add_fuzzer(request_head_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/request_head_fuzz.cpp
                  ${OSTREL_HTTP_PARSE_SOURCES})
ostrel_add_fuzzer(chunked_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/chunked_fuzz.cpp
                  ${OSTREL_HTTP_PARSE_SOURCES})

ostrel_add_fuzzer(http2_request_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/http2_request_fuzz.cpp
                  ${CMAKE_SOURCE_DIR}/server/http2/request_head.cpp ${OSTREL_HTTP_PARSE_SOURCES})

# The HTTP/2 server: the session, its streams and the connection around them.
set(OSTREL_HTTP2_SOURCES
  ${CMAKE_SOURCE_DIR}/server/http2/budgets.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/connection.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/request_head.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/response_fields.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/session.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/session_memory.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/stream.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/tls_policy.cpp)

# The HTTP/2 connection over Asio and nghttp2, without TLS.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
ostrel_add_fuzzer(http2_connection_fuzz SOURCES
  ${CMAKE_SOURCE_DIR}/fuzz/http2_connection_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/http/header_name_set.cpp
  ${CMAKE_SOURCE_DIR}/server/exchange_runner.cpp
  ${CMAKE_SOURCE_DIR}/net/memory_trim.cpp
  ${OSTREL_HTTP2_SOURCES}
  ${CMAKE_SOURCE_DIR}/http/request_context.cpp
  ${CMAKE_SOURCE_DIR}/server/response_core.cpp
  ${CMAKE_SOURCE_DIR}/http/response_writer.cpp
  ${CMAKE_SOURCE_DIR}/http/sniff.cpp
  ${OSTREL_HTTP_PARSE_SOURCES})
target_compile_definitions(http2_connection_fuzz PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(http2_connection_fuzz PRIVATE PkgConfig::FUZZ_NGHTTP2 Threads::Threads)

# The HTTP/2 session alone, fed bytes without sockets or an event loop.
ostrel_add_fuzzer(http2_session_fuzz SOURCES
  ${CMAKE_SOURCE_DIR}/fuzz/http2_session_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/budgets.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/request_head.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/response_fields.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/session.cpp
  ${CMAKE_SOURCE_DIR}/server/http2/session_memory.cpp
  ${CMAKE_SOURCE_DIR}/http/header_name_set.cpp
  ${OSTREL_HTTP_PARSE_SOURCES})
target_compile_definitions(http2_session_fuzz PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(http2_session_fuzz PRIVATE PkgConfig::FUZZ_NGHTTP2)

# The ClientHello fields behind the TLS server's choices.
ostrel_add_fuzzer(tls_client_hello_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/tls_client_hello_fuzz.cpp
                  ${CMAKE_SOURCE_DIR}/server/tls_client_hello.cpp)
