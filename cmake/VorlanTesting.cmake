# VORLAN_SANITIZE: a comma-separated list for -fsanitize= (e.g. "address,undefined" or
# "thread"), applied to every target; scripts/test sanitize[-thread] builds with it in a
# directory of its own.
set(VORLAN_SANITIZE "" CACHE STRING "Sanitizers to build with (-fsanitize=...)")
if(VORLAN_SANITIZE)
  add_compile_options(-fsanitize=${VORLAN_SANITIZE} -fno-omit-frame-pointer)
  if(VORLAN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${VORLAN_SANITIZE})
endif()

set(VORLAN_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/Tests/Support)

# vorlan_test_command(<out-var> [XVFB] [NETNS] <command...>)
# The command line CTest runs for a test: run-test (skips reported as skips, exit code 77),
# optionally in a private network namespace (in-netns) and under a private Xvfb (with-xvfb).
function(vorlan_test_command out)
  cmake_parse_arguments(C "XVFB;NETNS" "" "" ${ARGN})
  set(command ${VORLAN_TEST_SUPPORT}/run-test)
  if(C_NETNS)
    list(APPEND command ${VORLAN_TEST_SUPPORT}/in-netns)
  endif()
  if(C_XVFB)
    list(APPEND command ${VORLAN_TEST_SUPPORT}/with-xvfb)
  endif()
  set(${out} ${command} ${C_UNPARSED_ARGUMENTS} PARENT_SCOPE)
endfunction()

# vorlan_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [XVFB] [NETNS] [TIMEOUT seconds])
# Builds a GoogleTest binary and registers it with CTest under its suite label.
# XVFB runs it under a private Xvfb server of its own (see Tests/Support/with-xvfb); NETNS in
# a private network namespace (Tests/Support/in-netns), for tests that filter packets.
function(vorlan_test name)
  cmake_parse_arguments(T "XVFB;NETNS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL MATCHES "^(unit|integration|e2e)$")
    message(FATAL_ERROR "vorlan_test(${name}): LABEL must be unit, integration or e2e")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gmock_main Threads::Threads)
  set(flags)
  if(T_XVFB)
    list(APPEND flags XVFB)
  endif()
  if(T_NETNS)
    list(APPEND flags NETNS)
  endif()
  vorlan_test_command(command ${flags} $<TARGET_FILE:${name}>)
  add_test(NAME ${name} COMMAND ${command})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  vorlan_scale_timeout_later(${name})
endfunction()

# Under ThreadSanitizer every program gets GLib's lock calls annotated for the sanitizer
# (Tests/Support/sanitizers/GlibLockAnnotations.cpp): GStreamer's hand-overs between its
# threads then read as the synchronisation they are.
if(VORLAN_SANITIZE MATCHES "thread")
  add_library(vorlan_tsan_glib_locks OBJECT ${CMAKE_SOURCE_DIR}/Tests/Support/sanitizers/GlibLockAnnotations.cpp)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:vorlan_tsan_glib_locks>)
  # Exported, so libraries loaded later (plugins, libnice) bind to them as well.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--export-dynamic-symbol=g_mutex_*,--export-dynamic-symbol=g_rec_mutex_*,--export-dynamic-symbol=g_rw_lock_*,--export-dynamic-symbol=g_cond_wait*>)
endif()

# A sanitizer build runs its tests several times slower (scripts/test stretches their own waits
# with VORLAN_TIME_SCALE); CTest's time limit of each test is stretched by this factor.
if(VORLAN_SANITIZE MATCHES "thread")
  set(VORLAN_TEST_TIMEOUT_SCALE 5)
elseif(VORLAN_SANITIZE)
  set(VORLAN_TEST_TIMEOUT_SCALE 3)
else()
  set(VORLAN_TEST_TIMEOUT_SCALE 1)
endif()
function(vorlan_scale_timeout test)
  get_test_property(${test} TIMEOUT limit)
  if(limit)
    math(EXPR limit "${limit} * ${VORLAN_TEST_TIMEOUT_SCALE}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
  endif()
endfunction()
# Called where a test is added: scales its limit once its folder has set every property.
function(vorlan_scale_timeout_later test)
  if(NOT VORLAN_TEST_TIMEOUT_SCALE EQUAL 1)
    # A deferred call reads its arguments when it runs: the name is written in now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vorlan_scale_timeout [[${test}]])")
  endif()
endfunction()
