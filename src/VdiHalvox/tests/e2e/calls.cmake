# Calls through the engine program on the file audio backend, with the harness of
# tools/harness. Tests that start streams bind ports from 8100: one at a time.
if(Python3_FOUND AND KT_SANITIZE STREQUAL "")
  add_test(NAME VdiHalvoxOpusCall
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_opus_call.py --halvox $<TARGET_FILE:Halvox>)
  set_tests_properties(VdiHalvoxOpusCall PROPERTIES LABELS "VdiHalvox" TIMEOUT 120 RESOURCE_LOCK HalvoxRtpPorts)
  # The echo canceller on a private PulseAudio whose speaker is looped into the microphone.
  add_test(NAME VdiHalvoxEcho
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_echo.py --halvox $<TARGET_FILE:Halvox>)
  set_tests_properties(VdiHalvoxEcho PROPERTIES LABELS "VdiHalvox" TIMEOUT 120 RESOURCE_LOCK HalvoxRtpPorts)
  add_test(NAME HarnessSelfTest
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/harness/test_harness.py)
  set_tests_properties(HarnessSelfTest PROPERTIES LABELS "VdiHalvox" TIMEOUT 60)
endif()
