# Configures the release preset into a scratch folder with one key or both
# left empty and expects CMake to stop, naming the cache variable to set.
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -P release_keys_test.cmake
set(manifest_key "lV++wXODVvgbLFM6psTsFTAZ1/cPAm6mGEpP/5cQ1Uo=")
set(cases
  "THORNVALE_MANIFEST_PUBLIC_KEY|-DTHORNVALE_MANIFEST_PUBLIC_KEY=|-DTHORNVALE_UPDATER_PUBLIC_KEY="
  "THORNVALE_UPDATER_PUBLIC_KEY|-DTHORNVALE_MANIFEST_PUBLIC_KEY=${manifest_key}|-DTHORNVALE_UPDATER_PUBLIC_KEY=")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 variable)
  list(SUBLIST parts 1 -1 definitions)
  file(REMOVE_RECURSE "${WORK_DIR}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" --preset release -B "${WORK_DIR}" ${definitions}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${WORK_DIR}")
  if(code EQUAL 0)
    message(FATAL_ERROR "a release configure with ${variable} empty succeeded:\n${out}${err}")
  endif()
  string(FIND "${err}" "-D${variable}=" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the error does not tell to set ${variable}:\n${err}")
  endif()
endforeach()
