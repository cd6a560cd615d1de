# veltrano_write_if_changed(FILE CONTENT): writes CONTENT to FILE unless FILE
# already holds exactly that, so that a new configuration with the same
# settings rebuilds nothing that includes the file.
include_guard(GLOBAL)

function(veltrano_write_if_changed file content)
  set(written "")
  if(EXISTS "${file}")
    file(READ "${file}" written)
  endif()
  if(NOT written STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()
