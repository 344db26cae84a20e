# The time limits of the tests, in seconds, by kind. Each gtest program
# carries its own limits (tests/test_main.cc), so that a test that hangs
# fails by its name within its limit whether ctest runs it or a developer
# does; ctest's own time-out, which names only the process, comes 30 s
# later. The figures are for the release build. Measured with the three
# builds' tests side by side at loads of 9 to 37, the AddressSanitizer
# build ran up to about twice as long, the ThreadSanitizer build two to
# four times (StopUnderLoad nine times, 85 s, which the slow tests' limit
# leaves room for), so their limits are scaled by 2 and 4.
if(SORVANE_SANITIZE MATCHES "thread")
  set(SORVANE_TIME_SCALE 4)
elseif(SORVANE_SANITIZE MATCHES "address")
  set(SORVANE_TIME_SCALE 2)
else()
  set(SORVANE_TIME_SCALE 1)
endif()

# `seconds` as the limit in force in this build.
function(sorvane_time_limit out seconds)
  math(EXPR scaled "${seconds} * ${SORVANE_TIME_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# ctest's time-out for a test whose limit is `seconds` in the release build.
function(sorvane_ctest_timeout out seconds)
  math(EXPR scaled "${seconds} * ${SORVANE_TIME_SCALE} + 30")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# ctest's time-out, the one limit, of tests that are no gtest programs (the
# soak, the scripts): `seconds` in the release build.
function(sorvane_limit_tests seconds)
  sorvane_time_limit(limit ${seconds})
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
endfunction()

# Makes `target` a gtest program whose tests each run under LIMIT seconds,
# and those that match the gtest pattern LONG under LONG_LIMIT.
function(sorvane_gtest_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIMIT;LONG;LONG_LIMIT" "")
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/test_main.cc)
  target_link_libraries(${target} PRIVATE GTest::gtest)
  sorvane_time_limit(limit ${arg_LIMIT})
  target_compile_definitions(${target} PRIVATE SORVANE_TEST_TIME_LIMIT=${limit})
  if(DEFINED arg_LONG)
    sorvane_time_limit(long_limit ${arg_LONG_LIMIT})
    target_compile_definitions(${target} PRIVATE SORVANE_LONG_TESTS="${arg_LONG}"
                                                 SORVANE_LONG_TEST_TIME_LIMIT=${long_limit})
  endif()
endfunction()
