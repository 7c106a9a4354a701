# kt_component(<Name> [NO_UNITY] [NO_UNITY_TESTS] [FUZZED] [REALTIME] [TRACED_TESTS] [FOLDER <subfolder>] [DEPS libs...]
#              [TEST_DEPS libs...] [SANITIZE address thread] [SERIAL_TESTS <gtest filter>])
#
# One static library per component from src/<Name>/*.cpp and its platform folder
# src/<Name>/Linux/*.cpp; tests from src/<Name>/tests/*.cpp into test_<Name>,
# registered in CTest with the label <Name>; every test executable links the shared
# test helpers (src/TestSupport). Sources are globbed so that adding a
# file needs no edit here. SANITIZE lists the sanitizer builds whose CI stage runs
# this component's tests (address = ASan+UBSan, thread = TSan). NO_UNITY compiles the
# component's library files one by one (for files that cannot share a unity batch, or
# whose entries a program must link one file at a time); NO_UNITY_TESTS does the same
# for its test files. FUZZED marks a library whose code the fuzz targets explore: in a
# KT_FUZZ tree it gets the fuzzer's coverage (and the precompiled header built with it).
# REALTIME marks a library whose speed the real-time tests need (signal processing,
# codecs, mixing): it keeps the tree's optimisation where the others take KT_LIB_OPTIMIZE.
# TRACED_TESTS keeps the debug information of the test executable's own sources where
# the others take KT_TEST_DEBUG_INFO (tests that read their own lines in traces).
# SERIAL_TESTS names the tests that run alone at the end of a parallel run.
# A folder may hold more than one level of a layer: the lower level lives in a subfolder
# named by its suffix (PlatformBase in src/Platform/Base, included as "Platform/Base/..."),
# built by a call with FOLDER; only the target named after the folder gets the tests.
# Every call notes its DEPS in kt-components.txt for scripts/check-deps.
function(kt_component name)
  cmake_parse_arguments(C "NO_UNITY;NO_UNITY_TESTS;FUZZED;REALTIME;TRACED_TESTS" "FOLDER;SERIAL_TESTS" "DEPS;TEST_DEPS;SANITIZE" ${ARGN})
  foreach(san ${C_SANITIZE})
    file(APPEND ${CMAKE_BINARY_DIR}/sanitize-${san}.txt "${name}\n")
  endforeach()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(C_FOLDER)
    set(dir ${dir}/${C_FOLDER})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/Linux/*.cpp)
  file(APPEND ${CMAKE_BINARY_DIR}/kt-components.txt
       "${name}\t${CMAKE_CURRENT_BINARY_DIR}/lib${name}.a\t${C_DEPS}\n")
  add_library(${name} STATIC ${srcs})
  kt_automoc(${name} ${srcs})
  set(lib_args)
  if(C_REALTIME)
    list(APPEND lib_args REALTIME)
  endif()
  if(KT_FUZZ AND C_FUZZED)
    list(APPEND lib_args FUZZ_COVERAGE)
  endif()
  kt_lib_compile(${name} ${lib_args})
  if(KT_FUZZ AND C_FUZZED)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${C_DEPS})
  if(C_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()

  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(tsrcs)
  if(name STREQUAL folder AND NOT C_FOLDER)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(tsrcs)
    add_executable(test_${name} ${tsrcs})
    kt_automoc(test_${name} ${tsrcs})
    if(C_TRACED_TESTS)
      kt_test_pch(test_${name} KEEP_DEBUG_INFO)
    else()
      kt_test_pch(test_${name})
    endif()
    target_link_libraries(test_${name} PRIVATE ${name} ${C_TEST_DEPS} TestSupport
                          GTest::gmock GTest::gtest GTest::gtest_main)
    if(C_NO_UNITY_TESTS)
      set_target_properties(test_${name} PROPERTIES UNITY_BUILD OFF)
    endif()
    target_compile_definitions(test_${name} PRIVATE
                               KT_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    if(C_SERIAL_TESTS)
      # SERIAL_TESTS (a GoogleTest filter): tests that judge the level of audio played in
      # real time through a sound server run alone at the end of a parallel run, where
      # their device threads keep their pace.
      gtest_discover_tests(test_${name}
                           TEST_FILTER "-${C_SERIAL_TESTS}"
                           PROPERTIES LABELS ${name}
                           DISCOVERY_TIMEOUT 120)
      gtest_discover_tests(test_${name}
                           TEST_FILTER "${C_SERIAL_TESTS}"
                           PROPERTIES LABELS ${name} RUN_SERIAL TRUE COST 0
                           DISCOVERY_TIMEOUT 120)
    else()
      gtest_discover_tests(test_${name}
                           PROPERTIES LABELS ${name}
                           DISCOVERY_TIMEOUT 120)
    endif()
  endif()
endfunction()

# Registers the tests of component <name> that match the GoogleTest filter once more,
# run against PipeWire's pulse server (the desktop's sound server of today) instead of a
# PulseAudio daemon: prefix "PipeWire.", same label. Left out of sanitizer builds (the
# server adds nothing to what they check) and, with one line, where PipeWire is missing.
# SERIAL names those of them (within filter) that run alone at the end of a parallel run.
function(kt_pipewire_tests name filter)
  cmake_parse_arguments(P "" "SERIAL" "" ${ARGN})
  if(NOT TARGET test_${name} OR NOT KT_SANITIZE STREQUAL "")
    return()
  endif()
  find_program(KT_PIPEWIRE pipewire)
  find_program(KT_PIPEWIRE_PULSE pipewire-pulse)
  find_program(KT_WIREPLUMBER wireplumber)
  find_program(KT_DBUS_DAEMON dbus-daemon)
  if(NOT KT_PIPEWIRE OR NOT KT_PIPEWIRE_PULSE OR NOT KT_WIREPLUMBER OR NOT KT_DBUS_DAEMON)
    message(STATUS "${name}: no PipeWire, pipewire-pulse, wireplumber or dbus-daemon; its device tests run on "
                   "PulseAudio only (scripts/install-deps installs them)")
    return()
  endif()
  if(P_SERIAL)
    gtest_discover_tests(test_${name}
                         TEST_PREFIX "PipeWire."
                         TEST_FILTER "${P_SERIAL}"
                         PROPERTIES LABELS ${name} ENVIRONMENT KT_TEST_SOUND_SERVER=pipewire RUN_SERIAL TRUE COST 0
                         DISCOVERY_TIMEOUT 120)
    set(filter "${filter}-${P_SERIAL}")
  endif()
  gtest_discover_tests(test_${name}
                       TEST_PREFIX "PipeWire."
                       TEST_FILTER "${filter}"
                       PROPERTIES LABELS ${name} ENVIRONMENT KT_TEST_SOUND_SERVER=pipewire
                       DISCOVERY_TIMEOUT 120)
endfunction()

# Turns AUTOMOC on for <target> when one of the given sources, or the header beside it,
# declares a Qt class with signals and slots (moc finds the header by the source's name).
function(kt_automoc target)
  foreach(src ${ARGN})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(base ${src} NAME_WE)
    foreach(f ${src} ${dir}/${base}.h)
      if(EXISTS ${f})
        file(STRINGS ${f} hits REGEX "^[ \t]*(Q_OBJECT|Q_GADGET|Q_NAMESPACE)")
        if(hits)
          set_target_properties(${target} PROPERTIES AUTOMOC ON)
          return()
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# A test executable reuses the precompiled header of kt_test_pch (src/TestSupport),
# which brings the boost hooks first in place of the global forced include; its own
# sources get the tests' optimisation (KT_TEST_OPTIMIZE), as the header's donor does,
# and their debug information (KT_TEST_DEBUG_INFO) unless KEEP_DEBUG_INFO is given.
function(kt_test_pch target)
  cmake_parse_arguments(T "KEEP_DEBUG_INFO" "" "" ${ARGN})
  if(KT_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${KT_TEST_OPTIMIZE})
  endif()
  if(KT_TEST_DEBUG_INFO AND NOT T_KEEP_DEBUG_INFO)
    target_compile_options(${target} PRIVATE ${KT_TEST_DEBUG_INFO})
  endif()
  if(KT_PCH)
    kt_reuse_pch(${target} kt_test_pch)
  endif()
endfunction()

# <target> compiles with the precompiled header of <donor> (kt_test_pch for the test
# executables, kt_product_pch for the component libraries), which brings the boost hooks
# first in place of the global forced include.
function(kt_reuse_pch target donor)
  set_target_properties(${target} PROPERTIES KT_USES_PCH ON)
  target_precompile_headers(${target} REUSE_FROM ${donor})
  # Boost's config tests _REENTRANT (which libpulse's flags define for some targets), so
  # every user of a header defines it as the donor does (it changes nothing in glibc).
  target_compile_definitions(${target} PRIVATE _REENTRANT)
  # Some users get -pthread from a library's flags (GStreamer's), and clang refuses a
  # header whose thread support differs: every user and the donor compile with it.
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# A program that only tests start (stand-ins, peers, crash-free helpers): its sources
# compile as the component libraries not marked REALTIME do (KT_LIB_OPTIMIZE,
# KT_LIB_DEBUG_INFO) and with their precompiled header, whose asio, json and msgpack
# headers such programs pull in through the libraries' own.
function(kt_test_program target)
  kt_lib_compile(${target})
endfunction()

# Compiles a target as the component libraries do: KT_LIB_OPTIMIZE unless REALTIME (the
# tree's optimisation then), KT_LIB_DEBUG_INFO unless KEEP_DEBUG_INFO, and the shared
# precompiled header built with the same flags (its fuzz-coverage variant with
# FUZZ_COVERAGE, for code compiled with -fsanitize=fuzzer-no-link).
function(kt_lib_compile target)
  cmake_parse_arguments(L "REALTIME;KEEP_DEBUG_INFO;FUZZ_COVERAGE" "" "" ${ARGN})
  set(pch kt_product_pch)
  if(KT_LIB_OPTIMIZE AND NOT L_REALTIME)
    target_compile_options(${target} PRIVATE ${KT_LIB_OPTIMIZE})
    set(pch kt_product_pch_lib)
  endif()
  if(KT_LIB_DEBUG_INFO AND NOT L_KEEP_DEBUG_INFO)
    target_compile_options(${target} PRIVATE ${KT_LIB_DEBUG_INFO})
  endif()
  if(L_FUZZ_COVERAGE)
    string(APPEND pch _fuzz)
  endif()
  if(KT_PCH)
    kt_reuse_pch(${target} ${pch})
  endif()
endfunction()
