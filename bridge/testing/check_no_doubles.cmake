# Checks that the shipped core library holds none of the test doubles: its
# whole symbol table (local symbols included, not only the exported ones) is
# read with nm and searched for the doubles' names. The same search over the
# doubles' own library must find them, so that a symbol table nm cannot read,
# or a pattern that no longer matches, fails instead of passing.
#   -DNM=<nm> -DLIBRARY=<libparrowind_core.so> -DDOUBLES=<libpw_bridge_doubles.a>
set(pattern "InMemory(Catalogue|Index|Nas|Extract)|in_memory")

function(symbols file out)
  execute_process(COMMAND ${NM} -C ${file} RESULT_VARIABLE status
    OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

symbols(${LIBRARY} shipped)
# A full table names the real services' local symbols too.
if(NOT shipped MATCHES "pw::bridge::services::CoreCatalogue")
  message(FATAL_ERROR "${LIBRARY}: no local symbols of the core's services; is it stripped?")
endif()
string(REGEX MATCHALL "[^\n]*(${pattern})[^\n]*" found "${shipped}")
if(found)
  list(LENGTH found count)
  list(SUBLIST found 0 5 first)
  string(REPLACE ";" "\n" first "${first}")
  message(FATAL_ERROR "${LIBRARY} holds ${count} symbols of the test doubles, e.g.:\n${first}")
endif()

symbols(${DOUBLES} doubles)
if(NOT doubles MATCHES "${pattern}")
  message(FATAL_ERROR "the search finds no double in ${DOUBLES} either: it proves nothing")
endif()
