# -DREADELF=readelf -DLIB=libqmxrtsp.so: the box loads the library by its
# plain name, so the SONAME must be exactly libqmxrtsp.so.
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}")
endif()
if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "${LIB} has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "libqmxrtsp.so")
  message(FATAL_ERROR "SONAME is ${CMAKE_MATCH_1}, want libqmxrtsp.so")
endif()
message(STATUS "SONAME ${CMAKE_MATCH_1}")
