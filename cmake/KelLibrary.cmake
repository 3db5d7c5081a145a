# Each library is every .cpp below its folder (headers under include/),
# so a new module needs no edit here.
function(kel_add_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/include/")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir}/include)
  target_compile_definitions(${name} PRIVATE _GNU_SOURCE)
endfunction()

# A program from the .cpp files of one folder (not recursing).
function(kel_add_program name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${sources})
  target_compile_definitions(${name} PRIVATE _GNU_SOURCE)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()
