# One library per layer: tovu_<folder> holds src/<folder>/*.cpp and links the layers that the
# folder may include from, so that the build, not a picture, holds the layering.
#
# Each library's include root is a folder of the build tree that holds only a link to its own
# source folder, given to its users with the library. A file then finds "tls/tls.hpp" only through
# the roots of the layers its library links, and an include from a layer it may not use fails to
# compile. The source folders themselves are never an include root.
#
#   tovu_layer(<folder> [USES <layer>...] [LIBRARIES <target>...])
#
# USES names the layers below it may include from, LIBRARIES what else its headers or code need.
# Both are passed on to its users, as a header of one layer includes the headers of those below.
function(tovu_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBRARIES")
  set(folder ${PROJECT_SOURCE_DIR}/src/${name})
  # Globbed: a file in a layer's folder belongs to that layer, with nothing else to keep in step.
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  if(sources)
    add_library(tovu_${name} STATIC ${sources})
    set(scope PUBLIC)
    # Each library is compiled a few files at a time (TOVU_UNITY_BUILD); a batch then never
    # holds two layers.
    set_target_properties(tovu_${name} PROPERTIES UNITY_BUILD ${TOVU_UNITY_BUILD}
      UNITY_BUILD_BATCH_SIZE 7)
  else()
    add_library(tovu_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(tovu_${name} ${scope} ${root})
  list(TRANSFORM arg_USES PREPEND tovu_)
  target_link_libraries(tovu_${name} ${scope} ${arg_USES} ${arg_LIBRARIES})
endfunction()
