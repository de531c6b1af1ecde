# cmake --install and CPack: what the suite ships, in two packages. Included
# from the top-level CMakeLists.txt.
#
#   lumorawer-<version>-x86.zip          lumorawer.dll, lumorawer-doctor.exe and
#                                        README.txt (what each is, where it goes)
#   lumorawer-<version>-x86-symbols.zip  the debug files the programs name
#                                        (MSVC: their PDBs)
#
# Only the shipping outputs in bin/ are installed, each by its own name: the
# tests' stand-ins (a recording dbghelp.dll, a dorederevoziva.exe) are built
# into test-bin/ and no rule here names that folder. scripts/release makes
# the packages and checks them; the file lists are checked by
# tests/release/check_packages.sh.
set(lumora_version ${PROJECT_VERSION})
# A cross build has no installation of its own on the build machine: unless
# told otherwise, cmake --install lays the files out in the build folder.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/install CACHE PATH "Where cmake --install puts the shipping files" FORCE)
endif()

configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${CMAKE_BINARY_DIR}/packaging/README.txt
  @ONLY NEWLINE_STYLE CRLF)

set(lumora_program_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(lumora_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES $<TARGET_FILE:lumorawer> $<TARGET_FILE:lumorawer-doctor>
  DESTINATION . COMPONENT runtime PERMISSIONS ${lumora_program_permissions})
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt
  DESTINATION . COMPONENT runtime PERMISSIONS ${lumora_file_permissions})
if(MSVC)
  install(FILES $<TARGET_PDB_FILE:lumorawer> $<TARGET_PDB_FILE:lumorawer-doctor>
    DESTINATION . COMPONENT symbols PERMISSIONS ${lumora_file_permissions})
else()
  install(FILES $<TARGET_FILE:lumorawer>.debug $<TARGET_FILE:lumorawer-doctor>.debug
    DESTINATION . COMPONENT symbols PERMISSIONS ${lumora_file_permissions})
endif()

set(CPACK_PACKAGE_NAME lumorawer)
set(CPACK_PACKAGE_VENDOR Corvanta)
set(CPACK_PACKAGE_VERSION ${lumora_version})
set(CPACK_COMPONENTS_ALL runtime symbols)
set(CPACK_PACKAGE_FILE_NAME lumorawer-${lumora_version}-x86)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# CPack stages each component; cmake/package_zips.cmake archives them. CPack's
# own ZIP generator writes each file's access and change times into the
# archive (its extended time field), so two builds never give the same bytes.
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_REQUESTED_VERSIONS 1.0)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/package_zips.cmake)
set(CPACK_LUMORA_SOURCE_DATE_EPOCH ${LUMORA_SOURCE_DATE_EPOCH})
set(CPACK_LUMORA_ARCHIVES "runtime=lumorawer-${lumora_version}-x86.zip;symbols=lumorawer-${lumora_version}-x86-symbols.zip")
include(CPack)

# The installer fragment, built as an MSI of its own (wixl, from Debian's
# msitools) from the same two shipping files: the suite's installer takes the
# components of packaging/lumorawer.wxs, and the tests install and remove
# this MSI under Wine (tests/release/msi_install.sh).
find_program(LUMORA_WIXL wixl)
if(LUMORA_WIXL AND NOT MSVC)
  set(LUMORA_MSI ${CMAKE_BINARY_DIR}/packages/lumorawer-${lumora_version}-x86.msi)
  # wixl puts each file's time into the cabinet: it reads copies with the
  # commit's time. It takes a file's source relative to where it runs.
  set(stage ${CMAKE_BINARY_DIR}/packaging/msi)
  add_custom_command(OUTPUT ${LUMORA_MSI}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${CMAKE_BINARY_DIR}/packages
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lumorawer> $<TARGET_FILE:lumorawer-doctor> ${stage}
    COMMAND touch -d @${LUMORA_SOURCE_DATE_EPOCH} ${stage}/$<TARGET_FILE_NAME:lumorawer>
            ${stage}/$<TARGET_FILE_NAME:lumorawer-doctor>
    COMMAND ${LUMORA_WIXL} -a x86 -D Version=${lumora_version} -D ProductCode=${LUMORA_PRODUCT_CODE} -D BinDir=msi
            -o ${LUMORA_MSI} ${PROJECT_SOURCE_DIR}/packaging/lumorawer.wxs
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
    DEPENDS lumorawer lumorawer-doctor ${PROJECT_SOURCE_DIR}/packaging/lumorawer.wxs ${LUMORA_SOURCE_DATE_EPOCH_FILE}
    COMMENT "Building lumorawer-${lumora_version}-x86.msi"
    VERBATIM)
  add_custom_target(lumorawer_msi ALL DEPENDS ${LUMORA_MSI})
endif()
