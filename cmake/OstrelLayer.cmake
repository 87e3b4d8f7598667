# ostrel_library(NAME [SHARED] [DIRECTORY dir] [EXCLUDE file...]) is the one
# way a library of this tree lists its sources: every .cpp below `dir` (the
# calling folder by default), less the files named after EXCLUDE. Its public
# headers are in dir/include when that folder exists, else beside the sources.
# Static unless SHARED.
function(ostrel_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SHARED" "DIRECTORY" "EXCLUDE")
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(arg_DIRECTORY)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${arg_DIRECTORY})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(file IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/${file})
  endforeach()
  if(arg_SHARED)
    add_library(${name} SHARED ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  if(IS_DIRECTORY ${dir}/include)
    target_include_directories(${name} PUBLIC ${dir}/include)
  else()
    target_include_directories(${name} PUBLIC ${dir})
  endif()
endfunction()
