# platform.cmake: the platform stand-ins are tested against libpeloPlatform alone,
# so the same tests can vouch for a real platform that replaces it.
add_executable(platform_test ${CMAKE_CURRENT_LIST_DIR}/platform/platform_test.cpp)
target_link_libraries(platform_test PRIVATE peloPlatform GTest::gtest_main pelo_warnings
  ${CMAKE_DL_LIBS} Threads::Threads)
gtest_discover_tests(platform_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
