# The program's layers: each folder is one library that links, and may
# include the headers of, only the layers it names; its own headers it may
# always include. Building a library first checks every file of its folder,
# so an include that points up or sideways fails the build:
#
#   base  <-  net, http  <-  server, proxy, static, debug, config  <-  cmd
#
# Asio's internals (asio::detail, its implementation headers) are net/'s
# alone.

# ostrel_layer(<folder> SOURCES a.cpp ... USES <folders below> [LIBS <other libraries>])
# defines the library ostrel_<folder>.
function(ostrel_layer folder)
  cmake_parse_arguments(L "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(target ostrel_${folder})
  add_library(${target} ${L_SOURCES})
  set(layers)
  foreach(used ${L_USES})
    list(APPEND layers ostrel_${used})
  endforeach()
  target_link_libraries(${target} PUBLIC ${layers} ${L_LIBS})

  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_layer.stamp)
  set(check ${CMAKE_SOURCE_DIR}/cmake/check_layer.cmake)
  string(REPLACE ";" "," uses "${L_USES}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DFOLDER=${folder} -DUSES=${uses}
            -DSTAMP=${stamp} -P ${check}
    DEPENDS ${files} ${check}
    COMMENT "Checking the includes of ${folder}/")
  add_custom_target(${target}_layer DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer)
endfunction()
