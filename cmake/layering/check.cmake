# Builds the probes of one layering test and checks that each fails (or
# passes) for the right reason: its included header is not on the probe's
# include path. TARGETS and HEADERS are comma-separated lists of the same
# length, probe by probe. The probes bring their module's dependencies up to
# date first; in a build directory that is behind, that is a real build, so
# it stays at a few jobs rather than one per core. A failing probe does not
# stop the others (the build keeps going), so every header is checked.
string(REPLACE "," ";" targets "${TARGETS}")
string(REPLACE "," ";" headers "${HEADERS}")
set(keep_going -k)
if(GENERATOR MATCHES "Ninja")
  set(keep_going -k 0)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${targets} --parallel 3 -- ${keep_going}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
if(EXPECT STREQUAL "EXPECT_FAIL")
  if(status EQUAL 0)
    message(FATAL_ERROR "${TARGETS}: including ${HEADERS} compiled, but that layer is above it")
  endif()
  foreach(header ${headers})
    string(FIND "${all}" "${header}: No such file or directory" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "including ${header} failed for another reason than the missing header, or compiled:\n${all}")
    endif()
  endforeach()
else()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGETS}: including ${HEADERS} should compile:\n${all}")
  endif()
endif()
