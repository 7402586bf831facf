# One library per layer of the agent's sources, each linking only the layer
# below it. A layer's files find headers through include roots in the build
# tree (build/layers/LAYER/FOLDER/NAME.h, a link to src/FOLDER/NAME.h), one
# root per layer, seen by the layer itself and by those that link it: a
# header of a higher layer is on no path the compiler searches, so an include
# that runs upward does not build.

set(ZANTO_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
set(ZANTO_LAYER_FOLDERS "")

# zanto_layer(LIBRARY FOLDER <folder under src/> [BELOW <library>] [EXCLUDE <file>...])
# Headers are linked one by one rather than as a folder, so that the ports'
# folder shows its own files and not the implementations in its subfolders,
# which are layers of their own.
function(zanto_layer library)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER;BELOW" "EXCLUDE")
  set(folder ${CMAKE_SOURCE_DIR}/src/${arg_FOLDER})
  set(staged ${ZANTO_LAYER_ROOTS}/${library}/${arg_FOLDER})
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${folder}/${excluded})
  endforeach()

  file(MAKE_DIRECTORY ${staged})
  # A header removed or renamed leaves no link behind.
  file(GLOB old_links LIST_DIRECTORIES false ${staged}/*)
  set(names "")
  set(check "// Every header of the layer, compiled in the layer's own view.\n")
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    list(APPEND names ${staged}/${name})
    file(CREATE_LINK ${header} ${staged}/${name} SYMBOLIC)
    string(APPEND check "#include \"${arg_FOLDER}/${name}\"\n")
  endforeach()
  foreach(link ${old_links})
    if(NOT link IN_LIST names)
      file(REMOVE ${link})
    endif()
  endforeach()

  add_library(${library} STATIC ${sources})
  target_include_directories(${library} PUBLIC ${ZANTO_LAYER_ROOTS}/${library})
  if(arg_BELOW)
    target_link_libraries(${library} PUBLIC ${arg_BELOW})
  endif()

  # A header that only higher layers include is still compiled once as its
  # own layer sees the tree.
  if(NOT ZANTO_PROGRAMS_ONLY AND headers)
    set(check_source ${ZANTO_LAYER_ROOTS}/${library}_headers.cpp)
    file(CONFIGURE OUTPUT ${check_source} CONTENT "${check}")
    add_library(${library}_headers OBJECT ${check_source})
    target_link_libraries(${library}_headers PRIVATE ${library})
  endif()

  set(ZANTO_LAYER_FOLDERS ${ZANTO_LAYER_FOLDERS} ${arg_FOLDER} PARENT_SCOPE)
endfunction()

# Fails the configuration when a file under src/ sits in a folder that no
# layer claims: it would not be built, nor its includes checked.
function(zanto_check_layer_folders)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp
       ${CMAKE_SOURCE_DIR}/src/*.h)
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR}/src ${dir})
    if(NOT dir IN_LIST ZANTO_LAYER_FOLDERS)
      message(FATAL_ERROR "src/${dir}/ is in no layer: name it in CMakeLists.txt with the "
                          "layer below it")
    endif()
  endforeach()
endfunction()
