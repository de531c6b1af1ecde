# Builds lumorawer-<version>-x86.msi from packaging/lumorawer.wxs with wixl
# (Debian's msitools), the same bytes from any clean build:
#   cmake -DVERSION=6.0.0.0 -DDLL=... -DDOCTOR=... -DEPOCH=... -DOUTPUT=...
#         [-DPRODUCT_CODE=...] -P cmake/msi_build.cmake
# The `msi` target runs it on the build's programs; the release tests run it
# for other versions (an older package to upgrade from) and, with
# PRODUCT_CODE, for a package whose product code was not changed with its
# version, which the release check must refuse.
#
# wixl puts each file's time into the cabinet: it reads copies with the
# commit's time (EPOCH). It takes a file's source relative to where it runs.
# cmake/msi_finish.py then fills in the file versions, gives the rollback
# actions their type and makes the summary information depend on the package
# alone.
include(${CMAKE_CURRENT_LIST_DIR}/msi_codes.cmake)
foreach(name VERSION DLL DOCTOR EPOCH OUTPUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "msi_build.cmake needs -D${name}=...")
  endif()
endforeach()
if(NOT DEFINED PRODUCT_CODE)
  lumora_msi_product_code(${VERSION} PRODUCT_CODE)
endif()
find_program(wixl wixl REQUIRED)
find_program(python3 python3 REQUIRED)
find_program(touch touch REQUIRED)

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(output_name ${OUTPUT} NAME)
set(stage ${output_dir}/${output_name}.files)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
file(COPY_FILE ${DLL} ${stage}/lumorawer.dll)
file(COPY_FILE ${DOCTOR} ${stage}/lumorawer-doctor.exe)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${output_dir} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()
run(${touch} -d @${EPOCH} ${stage}/lumorawer.dll ${stage}/lumorawer-doctor.exe)
set(wxs ${CMAKE_CURRENT_LIST_DIR}/../packaging/lumorawer.wxs)
run(${wixl} -a x86 -D Version=${VERSION} -D ProductCode=${PRODUCT_CODE} -D UpgradeCode=${LUMORA_MSI_UPGRADE_CODE}
    -D BinDir=${output_name}.files -o ${OUTPUT} ${wxs})
run(${python3} ${CMAKE_CURRENT_LIST_DIR}/msi_finish.py ${OUTPUT} ${EPOCH} ${wxs} lumorawer.dll=${stage}/lumorawer.dll
    lumorawer_doctor.exe=${stage}/lumorawer-doctor.exe)
file(REMOVE_RECURSE ${stage})
