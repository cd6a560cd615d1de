# The largest the shipped Windows installer may be. A partner's user downloads
# it before anything else happens: at 1 Mbit/s each MiB is eight seconds of
# waiting. The build fails above it (scripts/check-exe-size).
set(VELTRANO_WINDOWS_EXE_LIMIT 1102000)

# veltrano_check_exe_size(TARGET): after each link, prints TARGET's size and
# fails the build when it is over VELTRANO_WINDOWS_EXE_LIMIT.
function(veltrano_check_exe_size target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-exe-size $<TARGET_FILE:${target}> ${VELTRANO_WINDOWS_EXE_LIMIT}
    VERBATIM)
endfunction()
