# The Python interpreter of the tests: the one this tree was configured with (CMake's
# Python3_EXECUTABLE), so that every Python peer, checker and script of a test runs on
# that one interpreter instead of whichever "python3" comes first on the PATH (a
# version manager's shim there costs most of a CPU second per start).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_EXECUTABLE)
  set(KT_TEST_PYTHON "${Python3_EXECUTABLE}")
else()
  set(KT_TEST_PYTHON python3)
endif()

# KT_PYTHON: the interpreter's path as a string literal in a test executable's sources.
function(kt_test_python target)
  target_compile_definitions(${target} PRIVATE KT_PYTHON="${KT_TEST_PYTHON}")
endfunction()
