# ostrevane_soname(<var> <library> <fallback>): the name the loader opens <library> by
# (its SONAME, e.g. libsoxr.so.0 for /usr/lib/.../libsoxr.so), for a library the program
# opens itself on first use instead of linking it; <fallback> where it cannot be read.
function(ostrevane_soname var library fallback)
  set(name "${fallback}")
  if(CMAKE_READELF AND EXISTS "${library}")
    execute_process(COMMAND "${CMAKE_READELF}" -d "${library}" OUTPUT_VARIABLE dynamic
                    ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
      set(name "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${var} "${name}" PARENT_SCOPE)
endfunction()
