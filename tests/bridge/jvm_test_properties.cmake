# Read by ctest after the JVM suites' tests are listed. A JVM test starts a
# JVM with a dozen threads of its own (compilers, collector, the program's):
# each counts as two processors against ctest -j, so that a small machine
# runs fewer of them at once.
foreach(_list bridge_jvm_test_TESTS bridge_jvm_names_test_TESTS bridge_probe_test_TESTS)
  if(DEFINED ${_list} AND NOT "${${_list}}" STREQUAL "")
    set_tests_properties(${${_list}} PROPERTIES PROCESSORS 2)
  endif()
endforeach()
