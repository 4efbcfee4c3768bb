# Cross-building for Windows x64 on Linux with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix,
# the variant with std::thread). The programs link statically, so they need no DLLs beside them,
# and run here under Wine (the emulator CTest uses for them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CALVORAN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${CALVORAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CALVORAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CALVORAN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${CALVORAN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${CALVORAN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${CALVORAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(CALVORAN_WINE NAMES wine wine64)
if(CALVORAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CALVORAN_WINE})
endif()
