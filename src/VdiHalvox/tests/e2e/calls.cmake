# The engine program's end-to-end tests (Python, the harness of tools/harness). Not
# under the sanitizers: they start the program as it ships. Each script runs in a
# network namespace of its own where the machine allows one (else on the shared loopback:
# streams take whichever port of the engine's range is free, and the tests learn it from
# the engine), so these tests run at once, also beside another copy of the suite; the
# port rule itself needs the namespace (skipped where the machine allows none).
if(NOT Python3_FOUND OR NOT KT_SANITIZE STREQUAL "")
  return()
endif()

# COST: about the seconds a script plays in real time, so that a parallel run starts the
# long ones first instead of ending on them alone.
function(halvox_e2e_test name script timeout)
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/${script} --halvox $<TARGET_FILE:Halvox>)
  set_tests_properties(${name} PROPERTIES LABELS "VdiHalvox" TIMEOUT ${timeout} COST 50 ${ARGN})
endfunction()

halvox_e2e_test(VdiHalvoxProcess test_halvox.py 300)
halvox_e2e_test(VdiHalvoxStreams test_streams.py 300 COST 90)
halvox_e2e_test(VdiHalvoxPorts test_ports.py 120 SKIP_RETURN_CODE 77)
# Devices on a private PulseAudio server (and the null backend); some cases make a call.
halvox_e2e_test(VdiHalvoxDevices test_devices.py 300)
# The same on PipeWire's pulse server, where PipeWire is installed.
find_program(KT_PIPEWIRE_PULSE pipewire-pulse)
find_program(KT_WIREPLUMBER wireplumber)
if(KT_PIPEWIRE_PULSE AND KT_WIREPLUMBER)
  halvox_e2e_test(VdiHalvoxDevicesPipeWire test_devices.py 300 ENVIRONMENT KT_TEST_SOUND_SERVER=pipewire)
endif()
halvox_e2e_test(VdiHalvoxLocalSounds test_local_sounds.py 300)
halvox_e2e_test(VdiHalvoxOpusCall test_opus_call.py 120)
halvox_e2e_test(VdiHalvoxPacketDurations test_packet_durations.py 300 COST 130)
halvox_e2e_test(VdiHalvoxSilenceSuppression test_silence_suppression.py 120 COST 12)
# The echo canceller on a private PulseAudio whose speaker is looped into the microphone.
# It judges a level that holds only while the device thread keeps its pace: alone, at the
# end of a parallel run (a dozen other sound tests beside it starve the device threads of
# every engine, and each hiccup moves the echo that the canceller must find again).
halvox_e2e_test(VdiHalvoxEcho test_echo.py 120 COST 0 RUN_SERIAL TRUE)

add_test(NAME HarnessSelfTest COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/harness/test_harness.py)
set_tests_properties(HarnessSelfTest PROPERTIES LABELS "VdiHalvox" TIMEOUT 120)
