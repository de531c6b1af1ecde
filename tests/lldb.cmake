# Two Linux readers of the minidump that the module writes of a real crash:
# a debugger (lldb-14) and breakpad's processor (minidump_stackwalk, as
# crash pipelines run it). Included from tests/CMakeLists.txt. They need Wine
# (the emulator that runs the Windows programs), so they are left out
# elsewhere.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT CMAKE_HOST_UNIX)
  return()
endif()
add_test(NAME LldbReadsTheModulesDump
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dump/lldb_reads_dump.sh
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:crash_dump_writer>
          ${CMAKE_CURRENT_LIST_DIR}/programs/puppet.cpp)
set_tests_properties(LldbReadsTheModulesDump PROPERTIES TIMEOUT 120)

# The puppet, a program we built, carries a build id as the shipped programs
# do (cmake/reproducible.cmake), naming its own PDB, which ld writes beside it:
# the stack-walk test reads it from the dump's module list where the dump
# writer records one.
if(NOT MSVC)
  target_link_options(puppet PRIVATE "-Wl,--pdb=$<TARGET_FILE_DIR:puppet>/puppet.pdb")
endif()

# scripts/install-deps puts the processor into build/npm of the clone.
add_test(NAME StackwalkReadsTheModulesDump
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dump/stackwalk_reads_dump.sh
          ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:crash_dump_writer>
          ${CMAKE_SOURCE_DIR}/build/npm/node_modules/minidump/bin/linux-x64/minidump_stackwalk)
set_tests_properties(StackwalkReadsTheModulesDump PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
