# Read by ctest after the lists of discovered tests (see CMakeLists.txt).
#
# Left out: the released shapes' test. On lavapipe each of its engines warms
# up with a whole 30 s window through the full-size encoder, and its sparse
# weights give equal logits, so every decoding pass runs to its token limit:
# a large shape alone takes more than 10 minutes, past ctest's limit. The
# shapes at the limits of what is served stay in, at a size lavapipe runs.
function(label_gpu_tests tests program_label)
  foreach(test IN LISTS ${tests})
    if(test MATCHES "^(Engine|WarmUp)" AND
       NOT test STREQUAL "EngineModelFile.EveryReleasedShapeLoadsAndTranscribes")
      set_tests_properties("${test}" PROPERTIES LABELS "${program_label};engine-gpu")
    endif()
  endforeach()
endfunction()

label_gpu_tests(engine_tests_TESTS engine)
label_gpu_tests(engine_thread_tests_TESTS engine-threads)
