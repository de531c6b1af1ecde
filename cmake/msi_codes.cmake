# The MSI's two codes, in one place. The upgrade code names the module's
# product line for good. The product code is made from the version (a
# name-based UUID in the upgrade code's name space): two builds of one version
# give the same tables, and every other version gets a code of its own, as a
# major upgrade needs. Included by cmake/msi_build.cmake; on its own,
#   cmake -DVERSION=6.0.1.0 -P cmake/msi_codes.cmake
# prints the product code of that version.
set(LUMORA_MSI_UPGRADE_CODE 09FD1C6E-4B43-4D2A-955C-8C608F662E4C)

# lumora_msi_product_code(VERSION OUT)
function(lumora_msi_product_code version out)
  string(UUID code NAMESPACE ${LUMORA_MSI_UPGRADE_CODE} NAME "lumorawer ${version}" TYPE SHA1 UPPER)
  set(${out} ${code} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lumora_msi_product_code("${VERSION}" code)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${code})
endif()
