# One static library per source folder, linked only to the layers below it.
set(OSTREVANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers -Werror)

# ostrevane_library(<target> <folder> [RECURSE] [DEPS <targets>...])
# Compiles every .cpp in <folder> (relative to src/); with RECURSE also its sub-folders.
function(ostrevane_library target folder)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  set(glob GLOB)
  if(ARG_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
  file(${glob} headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.h")
  add_library(${target} STATIC ${sources} ${headers})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ostrevane_juce)
  target_compile_options(${target} PRIVATE ${OSTREVANE_WARNINGS})
endfunction()
