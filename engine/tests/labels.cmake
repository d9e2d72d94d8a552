# Read by ctest after the lists of discovered tests (see CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../../testing/native-process.cmake)

# Under qemu-user, a cap on the address space is ignored when the program sets
# it (setrlimit), and when its parent does, it caps qemu and the program
# together (docs/development.md).
set(native_process
  EngineAbort.GgmlsBacktraceNeverReachesTheProtocolStream
  EngineHostileInput.AStateThatCannotBeSetUpFailsThatJobAlone
  WarmUpDeathTest.FailureCarriesTheTranscriptionsChain)
zanrik_require_tests(engine_tests_TESTS native_process)

# The three-minute clip heard four times, by the engine and by whisper.cpp,
# in real models: hours under qemu-user (docs/development.md), so
# "emulation-hours", which make arm64-test leaves out.
set(emulation_hours)
foreach(test IN LISTS engine_tests_TESTS)
  if(test MATCHES "^Engine/RealSpeechOracle\\.GivesWhatWhisperCppGives/[a-z]+_jfk_3min( |$)")
    list(APPEND emulation_hours "${test}")
  endif()
endforeach()
if(DEFINED engine_tests_TESTS AND NOT emulation_hours)
  message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: no test hears the three-minute clip")
endif()

# Every test that starts zanrik-stt (Engine...) and the warm-up's (WarmUp...)
# also carries "engine-gpu", for make gpu-test.
function(label_engine_tests tests program_label)
  foreach(test IN LISTS ${tests})
    set(labels ${program_label})
    if(test MATCHES "^(Engine|WarmUp)")
      list(APPEND labels engine-gpu)
    endif()
    zanrik_append_label_if_listed(labels native-process "${test}" native_process)
    zanrik_append_label_if_listed(labels emulation-hours "${test}" emulation_hours)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

label_engine_tests(engine_tests_TESTS engine)
label_engine_tests(engine_thread_tests_TESTS engine-threads)
