# Cross-compiles the module and its tests for 32-bit x86 Windows with
# Debian's clang, on the same MinGW-w64 headers, import libraries and GCC
# runtime (libstdc++, libgcc, posix thread model) as the GCC build, so that
# what differs between the two builds is the compiler and its diagnostics.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJCOPY ${triple}-objcopy CACHE FILEPATH "")
set(CMAKE_SYSROOT /usr/${triple})

# Clang does not find Debian's MinGW GCC on its own (the folder is named
# 12-posix, not a bare version), so its libstdc++ headers, its libraries and
# its crtbegin.o are named here. The crtbegin.o matters: the one in the
# sysroot does not register the DWARF unwind tables, and every throw would
# then end in abort().
if(NOT LUMORA_MINGW_GCC_DIR)
  file(GLOB candidates LIST_DIRECTORIES true /usr/lib/gcc/${triple}/*-posix)
  list(SORT candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET candidates 0 LUMORA_MINGW_GCC_DIR)
endif()
set(LUMORA_MINGW_GCC_DIR ${LUMORA_MINGW_GCC_DIR} CACHE PATH "MinGW GCC (posix threads) whose runtime clang links")
set(gcc_dir ${LUMORA_MINGW_GCC_DIR})
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${gcc_dir}/include/c++ -isystem ${gcc_dir}/include/c++/${triple} -isystem ${gcc_dir}/include/c++/backward")
set(link_flags "-B${gcc_dir} -L${gcc_dir}")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${link_flags})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${link_flags})
# The GCC driver resolves libstdc++, its unwinder and the thread layer that
# both call into as one group; clang's driver names libstdc++ alone, so the
# group is spelled out.
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--start-group -lstdc++ -lgcc_eh -lpthread -Wl,--end-group")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
endif()
