# A Linux debugger reads the minidump that the module writes of a real crash.
# Included from tests/CMakeLists.txt. It needs Wine (the emulator that runs
# the Windows programs) and Linux's lldb-14, so it is left out elsewhere.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT CMAKE_HOST_UNIX)
  return()
endif()
add_test(NAME LldbReadsTheModulesDump
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dump/lldb_reads_dump.sh
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:crash_dump_writer>
          ${CMAKE_CURRENT_LIST_DIR}/programs/puppet.cpp)
set_tests_properties(LldbReadsTheModulesDump PROPERTIES TIMEOUT 120)
