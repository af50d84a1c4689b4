# parrowind_module(<name> [SHARED] DEPS <public deps...> PRIVATE_DEPS <private deps...>)
#
# Declares the library of one module from the folder it is called in:
#   include/   public headers (on the include path of whoever links the module)
#   src/       sources and private headers
#   tests/     *_test.cpp, linked into <name>_tests and run through CTest
# Dependencies must point only to lower layers.
function(parrowind_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    # Public headers are listed too, so that Qt's moc finds their Q_OBJECTs.
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  if(PW_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
        GTest::gtest GTest::gmock GTest::gtest_main)
      # One CTest test per test case, so that CTest spreads them over every core.
      gtest_discover_tests(${name}_tests
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}."
        PROPERTIES LABELS ${name}
        DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()

# parrowind_plugin(<name> SOURCES <files...> INCLUDES <dirs...> LINK <libs...>
#                  FOR <module> DEFINE <macro>)
#
# A plugin of the program: a shared object loaded with dlopen the first time
# the module <module> needs what it holds (browser/plugin.h), so that the
# libraries it links are not loaded and relocated at every start. It goes
# beside the program; only its extern "C" entry is exported. <module> is
# built after it and gets <macro> defined to the path this build made it at.
function(parrowind_plugin name)
  cmake_parse_arguments(P "" "FOR;DEFINE" "SOURCES;INCLUDES;LINK" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${P_INCLUDES})
  target_link_libraries(${name} PRIVATE ${P_LINK})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/app)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  add_dependencies(${P_FOR} ${name})
  target_compile_definitions(${P_FOR} PRIVATE ${P_DEFINE}="$<TARGET_FILE:${name}>")
endfunction()
