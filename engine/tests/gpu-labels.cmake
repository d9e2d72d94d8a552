# Read by ctest after the lists of discovered tests (see CMakeLists.txt).
function(label_gpu_tests tests program_label)
  foreach(test IN LISTS ${tests})
    if(test MATCHES "^(Engine|WarmUp)")
      set_tests_properties("${test}" PROPERTIES LABELS "${program_label};engine-gpu")
    endif()
  endforeach()
endfunction()

label_gpu_tests(engine_tests_TESTS engine)
label_gpu_tests(engine_thread_tests_TESTS engine-threads)
