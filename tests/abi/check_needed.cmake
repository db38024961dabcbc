# -DREADELF=readelf -DLIB=libqmxrtsp.so: the library needs nothing at load
# time but the C library family: libc, libm, libdl, liblog on Android.
# On glibc the loader (ld-linux*.so) is part of that family too: it defines
# __tls_get_addr, which the thread-local exception state of the statically
# linked C++ runtime uses, and libc.so.6 itself needs it for the same reason;
# every dynamically linked process has it loaded already, as its interpreter.
# -DSANITIZER_RUNTIMES=ON (sanitizer builds): their runtimes are allowed too.
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${out}")
set(bad "")
set(seen "")
foreach(l IN LISTS lines)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" lib "${l}")
  list(APPEND seen "${lib}")
  if(SANITIZER_RUNTIMES AND lib MATCHES "^lib(asan|ubsan|tsan)\\.so\\.[0-9]+$")
    continue()
  endif()
  if(NOT lib MATCHES "^(libc\\.so(\\.6)?|libm\\.so(\\.6)?|libdl\\.so(\\.2)?|liblog\\.so|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    list(APPEND bad "${lib}")
  endif()
endforeach()
message(STATUS "NEEDED: ${seen}")
if(bad)
  message(FATAL_ERROR "${LIB} needs more than the C library: ${bad}")
endif()
if(out MATCHES "\\((RPATH|RUNPATH)\\)")
  message(FATAL_ERROR "${LIB} carries a run path; the library needs none")
endif()
