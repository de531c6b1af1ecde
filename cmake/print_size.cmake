# Prints the size of FILE, so that every build shows what the DLL weighs.
#   cmake -DFILE=path -P print_size.cmake
file(SIZE "${FILE}" size)
get_filename_component(name "${FILE}" NAME)
message(STATUS "${name}: ${size} bytes")
