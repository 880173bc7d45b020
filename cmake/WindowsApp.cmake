# tv_windows_app(<target>): gives a Windows program the application manifest
# (cmake/windows-app.manifest), compiled in as a resource by windres. Nothing
# on other systems.
function(tv_windows_app target)
  if(NOT WIN32)
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/windows-app.rc)
  # The resource compiler reads the manifest when it compiles the script.
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/cmake/windows-app.rc APPEND PROPERTY
    OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/windows-app.manifest)
endfunction()
