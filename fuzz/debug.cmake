ostrel_add_fuzzer(symbol_words_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/symbol_words_fuzz.cpp
                  ${CMAKE_SOURCE_DIR}/debug/symbol_words.cpp)
ostrel_add_fuzzer(form_values_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/form_values_fuzz.cpp
                  ${CMAKE_SOURCE_DIR}/debug/form_values.cpp)
