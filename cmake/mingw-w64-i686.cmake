# 32-bit Windows: the installer as it ships. It runs on 32-bit Windows and,
# through WoW64, on 64-bit Windows alike.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELTRANO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
