# The certificate authorities a release copy trusts instead of the system's:
# VELTRANO_CA_FILE, a PEM file read when the build is configured and
# compiled into the installer (src/programs/compiled_build_settings.h).
#
# veltrano_authorities_fragment(FILE OUTPUT SUMMARY_VAR) checks FILE (empty:
# none, the system's store) and writes its bytes to OUTPUT as a C++
# fragment of comma-separated byte values (rewritten only when it changes);
# SUMMARY_VAR gets the line for the configure summary.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/VeltranoGeneratedFile.cmake)

function(veltrano_authorities_fragment file output summary_var)
  set(fragment "")
  set(summary "none: the system's certificate authorities")
  if(NOT "${file}" STREQUAL "")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "VELTRANO_CA_FILE ${file}: there is no such file")
    endif()
    file(SIZE "${file}" size)
    # A bundle of every public authority is about 200 KiB.
    if(size GREATER 1048576)
      message(FATAL_ERROR "VELTRANO_CA_FILE ${file}: larger than 1 MiB; it is compiled into the installer")
    endif()
    file(READ "${file}" text)
    # Everything in the file goes into an executable anyone can read.
    if(text MATCHES "PRIVATE KEY-----")
      message(FATAL_ERROR "VELTRANO_CA_FILE ${file}: holds a private key, which would be published with every "
                          "copy of the installer; give the authorities' certificates alone")
    endif()
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${text}")
    string(REGEX MATCHALL "-----END CERTIFICATE-----" ends "${text}")
    list(LENGTH begins count)
    list(LENGTH ends end_count)
    if(count EQUAL 0 OR NOT count EQUAL end_count)
      message(FATAL_ERROR "VELTRANO_CA_FILE ${file}: holds no PEM certificates (-----BEGIN CERTIFICATE----- "
                          "... -----END CERTIFICATE-----)")
    endif()
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Lines of 16 bytes, for a fragment an editor can open.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
    set(fragment "${bytes}\n")
    set(summary "${count} from ${file}: they replace the system's for every request")
  endif()
  set(fragment "// Made from VELTRANO_CA_FILE when the build was configured.\n${fragment}")
  veltrano_write_if_changed("${output}" "${fragment}")
  set(${summary_var} "${summary}" PARENT_SCOPE)
endfunction()
