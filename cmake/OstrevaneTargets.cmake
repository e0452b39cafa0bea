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
  ostrevane_unity_build(${target} SEPARATE ${OSTREVANE_SEPARATE_SOURCES} BUDGET ${OSTREVANE_LIBRARY_BATCH_BYTES})
endfunction()

# ostrevane_needs_at_run_time(<target> <targets>...): <target> runs the other targets (a
# test that starts the workstation executable). They are built before <target> is linked,
# but <target>'s objects compile without waiting for them.
function(ostrevane_needs_at_run_time target)
  foreach(needed IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${needed}>")
  endforeach()
endfunction()

# ostrevane_precompile_juce(<target> CORE|AUDIO [<more headers>...]): compiles the JUCE
# module headers most sources of <target> include once, as the target's precompiled
# header. CORE is juce_core and juce_events; AUDIO is the audio modules, which bring in
# everything down to juce_core. Only headers from outside the project are precompiled:
# a change to one of ours still rebuilds only what includes it.
set(OSTREVANE_PCH_CORE <juce_core/juce_core.h> <juce_events/juce_events.h>)
set(OSTREVANE_PCH_AUDIO <juce_audio_processors/juce_audio_processors.h>
    <juce_audio_formats/juce_audio_formats.h> <juce_audio_devices/juce_audio_devices.h>)

function(ostrevane_precompile_juce target set)
  target_precompile_headers(${target} PRIVATE ${OSTREVANE_PCH_${set}} ${ARGN})
  ostrevane_pch_through_ccache(${target})
endfunction()

# ostrevane_reuse_precompiled(<target> FROM <owner>): <target> uses <owner>'s precompiled
# header instead of compiling its own (each is several hundred MB with debug information
# and takes as long to make as a dozen sources). Only for targets compiled with the same
# flags and definitions as <owner>: the compiler refuses a header made with others
# (-Winvalid-pch, an error here). <owner> is built before <target>, so it should be a
# target <target> needs anyway, or a host from ostrevane_precompiled_host.
function(ostrevane_reuse_precompiled target from owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  ostrevane_pch_through_ccache(${target})
endfunction()

# ostrevane_precompiled_host(<host> LIKE <target> CORE|AUDIO [<more headers>...]): a target
# that builds nothing but the precompiled header, with the compile settings <target>'s
# users get from it, for programs to share (ostrevane_reuse_precompiled) without waiting
# for one another.
function(ostrevane_precompiled_host host like target set)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${host}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Only the precompiled header of this target is used.\n")
  add_library(${host} OBJECT EXCLUDE_FROM_ALL "${source}")
  target_link_libraries(${host} PRIVATE ${target})
  target_compile_options(${host} PRIVATE ${OSTREVANE_WARNINGS})
  # Programs are compiled position-independent as executables (-fPIE), and a precompiled
  # header must be made the same way.
  set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${host} PRIVATE -fPIE)
  ostrevane_precompile_juce(${host} ${set} ${ARGN})
endfunction()

function(ostrevane_pch_through_ccache target)
  if(OSTREVANE_CCACHE)
    # ccache can cache what uses a precompiled header only when it sees the header
    # through the preprocessor.
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# Sources compile in batches (unity builds): a source is mostly the same headers and their
# inline functions and templates, which a batch parses and instantiates once. A source
# that cannot share a batch (its own helpers clash with another's, see
# scripts/unity-clashes) is listed in ostrevane_unity_build's SEPARATE, or gets
# SKIP_UNITY_BUILD_INCLUSION; sources with compile definitions of their own stay apart
# anyway. The test and benchmark programs batch a number of sources; the program's
# libraries batch sources up to a size, so that a changed source recompiles with a few
# small neighbours at most, never with a folder's large ones: a batch costs about what
# its largest sources cost alone.
option(OSTREVANE_UNITY_BUILD "Compile sources in batches" ON)
set(OSTREVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of one batch of a test or benchmark program")
set(OSTREVANE_LIBRARY_BATCH_BYTES 40000 CACHE STRING "Bytes of source of one batch of the program's libraries (0: one object a source)")

# ostrevane_unity_build(<target> [SEPARATE <sources>...] [BUDGET <bytes>])
# Batches are made per folder in name order, OSTREVANE_UNITY_BATCH_SIZE sources at a time
# or, with BUDGET, as many sources as stay within <bytes> together (a larger source
# compiles alone), so that a source added, removed or kept apart changes only its own
# folder's batches (and their cache entries).
function(ostrevane_unity_build target)
  cmake_parse_arguments(ARG "" "BUDGET" "SEPARATE" ${ARGN})
  if(NOT OSTREVANE_UNITY_BUILD OR (DEFINED ARG_BUDGET AND ARG_BUDGET LESS_EQUAL 0))
    return()
  endif()
  set(separate)
  foreach(source IN LISTS ARG_SEPARATE)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND separate "${source}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  set(previous_folder "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(source "${source}" ABSOLUTE)
    if(source IN_LIST separate)
      set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    get_filename_component(folder "${source}" DIRECTORY)
    if(NOT folder STREQUAL previous_folder)
      set(previous_folder "${folder}")
      set(count 0)
      set(batch 0)
      set(filled 0)
    endif()
    if(DEFINED ARG_BUDGET)
      file(SIZE "${source}" size)
      if(size GREATER ARG_BUDGET)
        set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        continue()
      endif()
      math(EXPR filled "${filled} + ${size}")
      if(filled GREATER ARG_BUDGET)
        math(EXPR batch "${batch} + 1")
        set(filled ${size})
      endif()
    else()
      math(EXPR batch "${count} / ${OSTREVANE_UNITY_BATCH_SIZE}")
      math(EXPR count "${count} + 1")
    endif()
    file(RELATIVE_PATH group "${PROJECT_SOURCE_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "${group}_${batch}" group)
    set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${group}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A source's fixtures in an anonymous namespace are only ever in one translation unit
  # here too; in a batch the compiler takes the source for a header and would warn.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
