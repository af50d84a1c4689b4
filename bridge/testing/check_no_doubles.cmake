# Checks that the shipped core library holds none of the test doubles: its
# whole symbol table (local symbols included, not only the exported ones) is
# read with nm and searched for the doubles' names. The same search over the
# doubles' own library must find them, so that a symbol table nm cannot read,
# or a pattern that no longer matches, fails instead of passing.
#   -DNM=<nm> -DLIBRARY=<libparrowind_core.so> -DDOUBLES=<libpw_bridge_doubles.a>
set(pattern "InMemory(Catalogue|Index|Nas|Extract)|in_memory")

# The lines of `file`'s symbol table that match `regex`.
function(matching_symbols file regex out)
  execute_process(COMMAND ${NM} -C ${file} COMMAND grep -E "${regex}"
    RESULTS_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  list(GET status 0 nm_status)
  if(NOT nm_status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A full table names the real services' local symbols too.
matching_symbols(${LIBRARY} "pw::bridge::services::CoreCatalogue" real)
if(NOT real)
  message(FATAL_ERROR "${LIBRARY}: no local symbols of the core's services; is it stripped?")
endif()
matching_symbols(${LIBRARY} "${pattern}" found)
if(found)
  string(SUBSTRING "${found}" 0 1000 first)
  message(FATAL_ERROR "${LIBRARY} holds symbols of the test doubles, e.g.:\n${first}")
endif()
matching_symbols(${DOUBLES} "${pattern}" control)
if(NOT control)
  message(FATAL_ERROR "the search finds no double in ${DOUBLES} either: it proves nothing")
endif()
