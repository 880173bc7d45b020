# Cross-builds 64-bit Windows programs with Debian's mingw-w64 toolchain (the
# POSIX thread model, which std::thread needs) and runs them under Wine.
# The libraries come from scripts/windows-deps; their folder is
# THORNVALE_WINDOWS_DEPS, else the environment variable of that name, else
# the "current" link of the default cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT THORNVALE_WINDOWS_DEPS)
  if(DEFINED ENV{THORNVALE_WINDOWS_DEPS})
    set(THORNVALE_WINDOWS_DEPS "$ENV{THORNVALE_WINDOWS_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(THORNVALE_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/thornvale/windows-deps/current")
  else()
    set(THORNVALE_WINDOWS_DEPS "$ENV{HOME}/.cache/thornvale/windows-deps/current")
  endif()
endif()
set(THORNVALE_WINDOWS_DEPS "${THORNVALE_WINDOWS_DEPS}" CACHE PATH "Cross-built Windows libraries (scripts/windows-deps)")
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES THORNVALE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${THORNVALE_WINDOWS_DEPS} /usr/${triple})
set(CMAKE_PREFIX_PATH ${THORNVALE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross-built libraries are static only; FindOpenSSL then also links
# what libcrypto needs of Windows.
set(OPENSSL_USE_STATIC_LIBS ON)
# pkg-config must see the cross-built .pc files and never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${THORNVALE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and gtest's discovery run the programs under Wine, in a Wine prefix
# of the build tree's own, so nothing of the user's Wine setup is touched.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${CMAKE_CURRENT_LIST_DIR}/wine-run)
