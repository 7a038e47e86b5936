# The build helpers: a library per folder of src/, a program, and a test program per test file.
# Each stops the configuration with an error naming what is missing (a folder without sources, a
# library that is not defined), so that a build never goes on without part of the code.

# Fails the configuration when one of the targets a target of ours links is a vintor_* library
# that no folder defined. Called once everything is defined (libraries may name each other in
# any order of definition).
function(vintor_check_links target)
  get_target_property(links ${target} LINK_LIBRARIES)
  if(NOT links)
    return()
  endif()
  foreach(lib IN LISTS links)
    if(lib MATCHES "^vintor_" AND NOT TARGET ${lib})
      message(FATAL_ERROR "${target} needs the library ${lib}, which is not defined")
    endif()
  endforeach()
endfunction()

# Runs vintor_check_links on the target at the end of the configuration (a deferred call reads
# its arguments when it runs, hence the name is put into the code now).
function(vintor_check_links_later target)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vintor_check_links [[${target}]])")
endfunction()

# vintor_library(<name> <folder> [DEPS libs...] [EXCLUDE files...]): one library from the .cpp files
# of a folder under src/.
function(vintor_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${folder}/${ex})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${name}: src/${folder} holds no .cpp file")
  endif()
  add_library(${name} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vintor_check_links_later(${name})
endfunction()

# vintor_program(<exe> SOURCES <sources...> LIBS <libs...>): one program linked against the shell
# and its subsystem libraries. Where the desktop front-end is built, the program links it and
# picks it at run time when a display is there.
function(vintor_program exe)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE vintor_shell ${ARG_LIBS})
  if(TARGET vintor_desktop)
    target_link_libraries(${exe} PRIVATE vintor_desktop)
    target_compile_definitions(${exe} PRIVATE VINTOR_HAS_DESKTOP=1)
  endif()
  vintor_check_links_later(${exe})
endfunction()

# vintor_tests(<folder> LIBS libs...): every tests/<folder>/*_test.cpp becomes its own test
# program (so one broken file never stops the others), registered with CTest.
function(vintor_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT tests)
    message(FATAL_ERROR "tests/${folder} holds no *_test.cpp file")
  endif()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(target test_${folder}_${stem})
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    vintor_check_links_later(${target})
  endforeach()
endfunction()
