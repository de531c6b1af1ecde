# The same bytes from any clean build of one commit, wherever the clone and
# the build folder are: a symbol server or a release check can then tell two
# builds for the same by their bytes. Included from the top-level
# CMakeLists.txt.
#
# What would differ otherwise, and what takes it away:
# - the build's own paths, in the debug information (file names and the
#   compile folder) and in __FILE__: mapped to the fixed names "." (the
#   sources) and "build" (this build folder). GCC takes the last matching
#   map first and clang the longest, so a build folder inside the clone is
#   named "build" by both;
# - the time of linking, in the PE header (and so the checksum and the
#   debug link's CRC of the debug file): the linker writes none
#   (--no-insert-timestamp), and objcopy, which writes the stripped program
#   and its debug file anew, writes LUMORA_SOURCE_DATE_EPOCH: the commit's
#   time (or SOURCE_DATE_EPOCH when set), so a symbol server still tells the
#   builds of two commits apart;
# - file times in the packages: the same time (cmake/package_zips.cmake);
#   the MSI's summary information: cmake/msi_finish.py.
# A build outside a git clone must be told the time (SOURCE_DATE_EPOCH): it
# refuses to make one up.
#
# The shipped programs also carry a CodeView record in a debug directory: a
# build id that the linker makes from the file's contents (the same contents
# give the same id), naming the program's .debug file, so that a dump's
# module list names both and a symbol store or crash pipeline can key the
# .debug file by them (lumora_separate_debug_info, below).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(LUMORA_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE LUMORA_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR NOT LUMORA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    # A made-up time would stamp every program and package with it, and two
    # releases of different sources would carry the same one.
    message(FATAL_ERROR "No commit time to stamp the build with: ${CMAKE_SOURCE_DIR} is not a git clone "
      "(or git is missing). Set SOURCE_DATE_EPOCH to the sources' time (seconds since 1970).")
  endif()
endif()
if(NOT LUMORA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${LUMORA_SOURCE_DATE_EPOCH}\", not a number of seconds since 1970")
endif()

# The time is part of the build graph: a build folder configured again at a
# newer commit, with no source changed, links the shipped programs again, so
# that they carry that commit's time as a clean build of it would.
set(LUMORA_SOURCE_DATE_EPOCH_FILE ${CMAKE_BINARY_DIR}/generated/source_date_epoch.txt)
file(CONFIGURE OUTPUT ${LUMORA_SOURCE_DATE_EPOCH_FILE} CONTENT "${LUMORA_SOURCE_DATE_EPOCH}\n")

# MSVC's counterpart is /Brepro, for the compiler and for the linker (a
# time stamp made of the contents), and /PDBALTPATH, so that the program
# names its PDB by the bare file name; the msvc-x86 preset cannot be built
# here, so docs/shipping.md says what to compare on Windows.
if(MSVC)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:/Brepro>)
  add_link_options(/Brepro "/PDBALTPATH:%_PDB%")
else()
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# The shipped programs carry no debug information and no COFF symbol table
# (every internal function's name, and for the doctor about nine tenths of
# its size); both go into <file>.debug, which the program names through a GNU
# debug link, so that a crash inside it can still be symbolized. MSVC writes
# its PDB beside the program instead.
#   lumora_separate_debug_info(target)
function(lumora_separate_debug_info target)
  if(MSVC OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${LUMORA_SOURCE_DATE_EPOCH_FILE})
  # The build id. ld writes it with --pdb, which records the file's bare name
  # in it, and writes a PDB there that the debug file below then replaces.
  # (--build-id alone records an empty name, and Wine's dbghelp keeps three
  # handles open after every dump of a process holding such a module.)
  target_link_options(${target} PRIVATE "-Wl,--pdb=$<TARGET_FILE:${target}>.debug")
  # The debug link names the .debug file by its bare name, so objcopy runs in
  # the program's folder: no build path gets into the program.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LUMORA_SOURCE_DATE_EPOCH}
            ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LUMORA_SOURCE_DATE_EPOCH}
            ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -P ${PROJECT_SOURCE_DIR}/cmake/print_size.cmake
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Separating the debug information of $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
