# kt_component(<Name> [NO_UNITY] [DEPS libs...] [TEST_DEPS libs...] [SANITIZE address thread])
#
# One static library per component from src/<Name>/*.cpp and its platform folder
# src/<Name>/Linux/*.cpp; tests from src/<Name>/tests/*.cpp into test_<Name>,
# registered in CTest with the label <Name>; every test executable links the shared
# test helpers (src/TestSupport). Sources are globbed so that adding a
# file needs no edit here. SANITIZE lists the sanitizer builds whose CI stage runs
# this component's tests (address = ASan+UBSan, thread = TSan). NO_UNITY compiles the
# component's files one by one (for files that cannot share a unity batch).
function(kt_component name)
  cmake_parse_arguments(C "NO_UNITY" "" "DEPS;TEST_DEPS;SANITIZE" ${ARGN})
  foreach(san ${C_SANITIZE})
    file(APPEND ${CMAKE_BINARY_DIR}/sanitize-${san}.txt "${name}\n")
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/Linux/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(C_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()

  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tsrcs)
    add_executable(test_${name} ${tsrcs})
    target_link_libraries(test_${name} PRIVATE ${name} ${C_TEST_DEPS} TestSupport
                          GTest::gmock GTest::gtest GTest::gtest_main)
    if(C_NO_UNITY)
      set_target_properties(test_${name} PROPERTIES UNITY_BUILD OFF)
    endif()
    target_compile_definitions(test_${name} PRIVATE
                               KT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(test_${name}
                         PROPERTIES LABELS ${name}
                         DISCOVERY_TIMEOUT 120)
  endif()
endfunction()
