# sitesrv_module(NAME DEPENDS dep...): a static library of every .cpp in src/NAME.
function(sitesrv_module name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(sitesrv_${name} STATIC ${sources})
    target_include_directories(sitesrv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(sitesrv_${name} PUBLIC ${ARG_DEPENDS})
  else()  # a module still being written: headers only
    add_library(sitesrv_${name} INTERFACE)
    target_include_directories(sitesrv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(sitesrv_${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# sitesrv_tests(NAME DEPENDS dep...): one GoogleTest executable of every *_test.cpp in
# tests/NAME, each test registered with CTest.
function(sitesrv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE SITESRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SITESRV_BINARY="${PROJECT_BINARY_DIR}/sitesrv")
  if(TARGET sitesrv)
    add_dependencies(${name}_tests sitesrv)
  endif()
  # A frame that is used after its function returned (a task left running on it, say) is
  # reported only when ASan moves returned frames aside.
  set(environment "")
  if(SITESRV_SANITIZE)
    set(environment ENVIRONMENT "ASAN_OPTIONS=detect_stack_use_after_return=1")
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${environment})
endfunction()
