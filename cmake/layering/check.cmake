# Builds one layering probe and checks that it fails (or passes) for the
# right reason: the included header is not on the probe's include path.
# The probe brings its module's dependencies up to date first; in a build
# directory that is behind, that is a real build, so it stays at a few jobs
# rather than one per core.
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} --parallel 3
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
if(EXPECT STREQUAL "EXPECT_FAIL")
  if(status EQUAL 0)
    message(FATAL_ERROR "${TARGET}: including ${HEADER} compiled, but that layer is above it")
  endif()
  string(FIND "${all}" "${HEADER}: No such file or directory" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${TARGET}: failed for another reason than the missing header:\n${all}")
  endif()
else()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET}: including ${HEADER} should compile:\n${all}")
  endif()
endif()
