# The garbage-input suite: its child process lives in garbage/, the parent and the test in garbage_test.cpp.
target_sources(garbage_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/garbage/child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/garbage/requesters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/garbage/wire_side.cpp)
