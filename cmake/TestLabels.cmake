# The labels of every CTest entry, and what keeps tests that run at once
# (ctest -j) apart, in one place. A CMakeLists.txt that adds tests starts with
# cmake_language(DEFER CALL tarvonio_label_tests), which gives each test of its
# folder, once all are added, the labels of every rule below whose pattern its
# name matches:
#   unit     no root, no namespace, seconds: what a quick loop runs; every test
#            that gets none of root, soak and windows
#   root     needs root: raw sockets, network namespaces, other users, drivers,
#            real-time priority
#   soak     long loops: the GoogleTest suites named *Soak, run apart as NAME_soak
#   windows  the Windows suite under Wine
#   java     the Java side: the JUnit suites, runs of the probe, the jars'
#            checks, the Maven example, and the C++ tests that start a VM (*_jvm_test)
# A GoogleTest program of tests/ whose source uses the namespace helpers of
# tests/net/ is root without a rule of its own.
set(TARVONIO_TEST_LABEL_RULES
  # name pattern                                    labels, comma-separated
  # The suite's groups run in network namespaces of their own.
  "^windows_"                                       "windows,root"
  "_soak$"                                          "soak"
  "_jvm_test$"                                      "java"
  "^(java|probe|echo|jar|trace|monitor)_|^probe$|^maven_example$" "java"
  # Namespaces, raw sockets, SCHED_FIFO, setpriv to other users.
  "^(java_(tests|live_tests|echo_tests|trace_tests|mac_tests|mac_ipv6_tests|stress_sanitized)|echo_jar_alone|maven_example|adapters_tool)$" "root"
  "^probe(_json|_no_answer|_without_privilege|_live_tests|_router_tests|_mac_tests)?$" "root"
  "^trace_(text|report|json|unreachable)$"          "root"
  "^realtime_batch(_jvm)?_test$"                    "root"
  "^ecmp_diamond$"                                  "root"
  "^monitor_prometheus$"                            "root"
)

# Tests that must not run at the same time hold a lock of the same name.
# Each test's state is its own process's, and every namespace, service
# database and driver folder a test makes is its own, so no test needs one yet:
#   pattern                                          lock
set(TARVONIO_TEST_LOCK_RULES)

# Seconds a test takes, roughly: with ctest -j the long ones start first, even
# in a tree that has not measured them yet.
set(TARVONIO_TEST_COST_RULES
  "_soak$"                                          60
  "^java_stress_sanitized$"                         30
  "^(adapters_test|java_mac_tests)$"                17
  "^(windows_prefix|java_live_tests)$"              12
)

function(tarvonio_label_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set(labels)
    endif()
    set(rules ${TARVONIO_TEST_LABEL_RULES})
    while(rules)
      list(POP_FRONT rules pattern rule_labels)
      if(test MATCHES "${pattern}")
        string(REPLACE "," ";" rule_labels "${rule_labels}")
        list(APPEND labels ${rule_labels})
      endif()
    endwhile()
    string(REGEX REPLACE "_soak$" "" program ${test})
    set(source ${PROJECT_SOURCE_DIR}/tests/${program}.cpp)
    if(EXISTS ${source})
      file(STRINGS ${source} namespace_helpers REGEX "#include \"net/")
      if(namespace_helpers)
        list(APPEND labels root)
      endif()
    endif()
    if(NOT "root" IN_LIST labels AND NOT "soak" IN_LIST labels AND NOT "windows" IN_LIST labels)
      list(APPEND labels unit)
    endif()
    list(REMOVE_DUPLICATES labels)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")

    set(rules ${TARVONIO_TEST_LOCK_RULES})
    set(locks)
    while(rules)
      list(POP_FRONT rules pattern lock)
      if(test MATCHES "${pattern}")
        list(APPEND locks ${lock})
      endif()
    endwhile()
    if(locks)
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()

    set(rules ${TARVONIO_TEST_COST_RULES})
    while(rules)
      list(POP_FRONT rules pattern cost)
      if(test MATCHES "${pattern}")
        set_tests_properties(${test} PROPERTIES COST ${cost})
        break()
      endif()
    endwhile()
  endforeach()
endfunction()
