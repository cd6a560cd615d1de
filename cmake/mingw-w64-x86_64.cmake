# 64-bit Windows: the build the tests under Wine run where the machine cannot
# run 32-bit programs (scripts/build-windows).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELTRANO_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
