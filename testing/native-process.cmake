# Read by ctest, from the label files of the test directories (see
# TEST_INCLUDE_FILES in their CMakeLists.txt), after the lists of discovered
# tests. ctest cannot read a test's properties back, so each label file sets a
# test's labels whole.
#
# The label "native-process" marks a test that depends on what the kernel does
# for a process and qemu-user does not emulate: posix_spawn returning once the
# program has started, with the error of one that cannot start, and a cap on a
# process's address space. make arm64-test leaves these tests out, and beside
# them only the one that takes hours there (emulation-hours, labels.cmake of
# engine/tests); docs/development.md gives what was measured for each.

# Fails the run unless each name in the list named `names_var` is a test in
# the list named `tests_var`: a renamed test would otherwise lose what is set
# for it. A program the build did not build (make sanitize builds two) lists
# nothing.
function(zanrik_require_tests tests_var names_var)
  if(NOT DEFINED ${tests_var})
    return()
  endif()
  foreach(name IN LISTS ${names_var})
    list(FIND ${tests_var} "${name}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE} names ${name}, which is no test here")
    endif()
  endforeach()
endfunction()

# Appends `label` to the list named `labels_var` when `test` is in the list
# named `names_var`.
function(zanrik_append_label_if_listed labels_var label test names_var)
  list(FIND ${names_var} "${test}" at)
  if(NOT at EQUAL -1)
    set(${labels_var} "${${labels_var}};${label}" PARENT_SCOPE)
  endif()
endfunction()
