# Read by ctest in the arm64 build, whose programs all run under qemu-user
# (make arm64-test), 50 to 70 times slower than natively (see CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/native-process.cmake)

# The released shapes' nine engines took 1,730 and 2,015 s there alone in two
# measurements (32 to 38 s natively), past ctest's default limit of 1,500 s:
# three times the longer.
set(released EngineModelFile.EveryReleasedShapeLoadsAndTranscribes)
zanrik_require_tests(engine_tests_TESTS released)
set_tests_properties(${released} PROPERTIES TIMEOUT 6000)

# The real-speech tests (speech.cmake), with tiny: the longest that make
# arm64-test runs took 2,389 s on 2 cores (4.0 s natively), three times that.
# The three-minute clip's, emulation_hours of labels.cmake (read first): four
# jobs, one of which took 1,685 s alone; three times four of them.
foreach(test IN LISTS engine_tests_TESTS)
  list(FIND emulation_hours "${test}" at)
  if(NOT at EQUAL -1)
    set_tests_properties("${test}" PROPERTIES TIMEOUT 21600)
  elseif(test MATCHES "^Engine/RealSpeech")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 7200)
  endif()
endforeach()
