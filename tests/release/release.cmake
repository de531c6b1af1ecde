# The release's files at work under Wine: the MSI installed and removed, and
# the DLL and the doctor signed and still passing their cases. Included from
# tests/CMakeLists.txt; like the dump readers they need Wine. The packages'
# contents and the reproducibility are checked by scripts/release.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT CMAKE_HOST_UNIX)
  return()
endif()

if(LUMORA_MSI)
  add_test(NAME ReleaseMsiInstallsHealthyAndRemovesClean
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/msi_install.sh ${CMAKE_CROSSCOMPILING_EMULATOR} ${LUMORA_MSI}
            $<TARGET_FILE_DIR:puppet>)
  # It writes the prefix's machine hive and Program Files for real: nothing
  # else runs meanwhile.
  set_tests_properties(ReleaseMsiInstallsHealthyAndRemovesClean PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endif()

# The release check's import rule: the module passes it, a copy with a
# planted import fails it.
add_test(NAME ReleaseImportRuleRefusesAPlantedImport
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/known_dll_imports_test.sh $<TARGET_FILE:lumorawer>)
# The upgrade check of the release, against MSIs built at other versions.
if(LUMORA_MSI)
  add_test(NAME ReleaseUpgradeCheckRefusesAProductCodeKeptOrAFourthFieldOnly
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/upgrade_check_cases.sh $<TARGET_FILE_DIR:lumorawer>)
  set_tests_properties(ReleaseUpgradeCheckRefusesAProductCodeKeptOrAFourthFieldOnly PROPERTIES TIMEOUT 120)
endif()

add_test(NAME ReleaseSignedFilesVerifyAndPassTheCrashCases
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signed_module.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE_DIR:lumorawer> $<TARGET_FILE_DIR:puppet> ${CMAKE_BINARY_DIR}/signing)
# A quarter of a minute: started among the first.
set_tests_properties(ReleaseSignedFilesVerifyAndPassTheCrashCases PROPERTIES TIMEOUT 300 COST 500)

# The release's signing step, with a throw-away PKCS#12 file.
if(LUMORA_MSI)
  add_test(NAME ReleaseSigningStepMakesAndChecksTheSignedPackages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/signing_step.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
            ${CMAKE_BINARY_DIR}/signing-step)
  set_tests_properties(ReleaseSigningStepMakesAndChecksTheSignedPackages PROPERTIES TIMEOUT 300 COST 500)
endif()

# A fresh machine: install-deps brings every program the scripts call.
add_test(NAME ReleaseInstallDepsBringsEveryToolTheScriptsCall
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/install_deps_cover.py ${CMAKE_SOURCE_DIR})
set_tests_properties(ReleaseInstallDepsBringsEveryToolTheScriptsCall PROPERTIES TIMEOUT 120)

# Sources outside a git clone: SOURCE_DATE_EPOCH, or a refusal.
add_test(NAME ReleaseBuildOutsideAGitCloneTakesSourceDateEpochOrRefuses
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/outside_a_clone.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/outside-a-clone)
set_tests_properties(ReleaseBuildOutsideAGitCloneTakesSourceDateEpochOrRefuses PROPERTIES TIMEOUT 180)
