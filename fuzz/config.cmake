# The route file decoder: syntax check and decode of arbitrary bytes.
ostrel_add_fuzzer(route_config_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/route_config_fuzz.cpp
                                            ${CMAKE_SOURCE_DIR}/config/route_config.cpp)
