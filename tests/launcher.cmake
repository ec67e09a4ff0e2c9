# launcher.cmake: the launcher's tests run the built launcher itself.
if(TARGET launcher_test)
  target_compile_definitions(launcher_test PRIVATE PELO_LAUNCHER="$<TARGET_FILE:peloNativeBridgeLauncher>")
  add_dependencies(launcher_test peloNativeBridgeLauncher)
endif()
