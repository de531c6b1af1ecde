# Run by CPack (External generator) once the components are staged: one zip
# per component, whose bytes depend on the staged files alone.
#   - entries in the order of their names, files only, no folder entries;
#   - every entry's time is the one the programs' time stamps have
#     (LUMORA_SOURCE_DATE_EPOCH, cmake/reproducible.cmake), read in UTC;
#   - no extra fields (zip -X): no access or change time, no owner.
# Where zip is missing (Windows), cmake -E tar writes the archive, with the
# build's times in its extra fields.
set(epoch ${CPACK_LUMORA_SOURCE_DATE_EPOCH})
find_program(lumora_zip zip)
find_program(lumora_touch touch)

set(built)
foreach(pair ${CPACK_LUMORA_ARCHIVES})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 archive)
  set(staged "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${staged}" "${staged}/*")
  if(NOT files)
    message(FATAL_ERROR "nothing staged for ${component} in ${staged}")
  endif()
  list(SORT files)
  set(output "${CPACK_TEMPORARY_DIRECTORY}/${archive}")
  file(REMOVE "${output}")
  if(lumora_zip AND lumora_touch)
    foreach(file ${files})
      execute_process(COMMAND "${lumora_touch}" -h -d "@${epoch}" "${file}" WORKING_DIRECTORY "${staged}"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not set the time of ${file}")
      endif()
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 "${lumora_zip}" -X -D -q -9 "${output}" ${files}
      WORKING_DIRECTORY "${staged}" RESULT_VARIABLE status)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${output}" --format=zip ${files}
      WORKING_DIRECTORY "${staged}" RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not write ${archive}")
  endif()
  list(APPEND built "${output}")
endforeach()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${built})
