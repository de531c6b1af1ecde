# The doctor's own code with its registry pointed at a test's sandbox: the
# shipped lumorawer-doctor.exe has no switch that lets settings choose the
# code it runs (--registry-from only reads), so the tests that let the doctor
# load the module and start its reporter under sandboxed settings run this
# build of it instead. It links the test kit for --admin-only, which answers
# every access list the doctor reads with an administrators-only one.
add_executable(sandboxed_doctor ${CMAKE_CURRENT_LIST_DIR}/sandboxed_doctor.cpp)
target_link_libraries(sandboxed_doctor PRIVATE lumora_doctor lumora_test_support shell32)
lumora_static_runtime(sandboxed_doctor)
list(APPEND lumora_test_programs sandboxed_doctor)
