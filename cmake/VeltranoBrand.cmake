# The publisher's brand in the Windows executable: the version resource's
# company, product and version, and the icon (src/frontends/win32/installer.rc
# includes the header this writes). Each value is checked here, so that a
# mistake stops the configuration instead of making a resource compiler
# error or a wrong resource.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/VeltranoGeneratedFile.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/VeltranoProducts.cmake)

# veltrano_brand_header(OUTPUT SUMMARY_VAR): checks VELTRANO_COMPANY_NAME,
# VELTRANO_PRODUCT_NAME, VELTRANO_VERSION and VELTRANO_ICON, writes OUTPUT
# (only when it changes) and sets SUMMARY_VAR to a line for the summary.
function(veltrano_brand_header output summary_var)
  foreach(setting VELTRANO_COMPANY_NAME VELTRANO_PRODUCT_NAME)
    set(value "${${setting}}")
    string(HEX "${value}" hex)
    string(LENGTH "${value}" length)
    if(value STREQUAL "" OR length GREATER 200 OR NOT hex MATCHES "${_veltrano_utf8_hex}"
       OR value MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${setting} must be 1 to 200 bytes of UTF-8 text without control "
                          "characters, '\"' or '\\', not \"${value}\"")
    endif()
  endforeach()

  if(NOT VELTRANO_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "VELTRANO_VERSION is four numbers separated by dots (such as 1.0.0.1), "
                        "not \"${VELTRANO_VERSION}\"")
  endif()
  set(numbers "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
  foreach(number ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    string(LENGTH "${number}" digits)
    if(digits GREATER 5 OR number GREATER 65535)
      message(FATAL_ERROR "VELTRANO_VERSION: each of its four numbers is at most 65535, "
                          "not \"${VELTRANO_VERSION}\"")
    endif()
  endforeach()

  get_filename_component(icon "${VELTRANO_ICON}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(NOT EXISTS "${icon}" OR IS_DIRECTORY "${icon}")
    message(FATAL_ERROR "VELTRANO_ICON: there is no such file: ${icon}")
  endif()
  # An icon file starts with a reserved zero word and the type 1.
  file(READ "${icon}" icon_head LIMIT 4 HEX)
  if(NOT icon_head STREQUAL "00000100" OR icon MATCHES "[\"]")
    message(FATAL_ERROR "VELTRANO_ICON: ${icon} is not an icon file (.ico)")
  endif()

  set(header
"// Made when the build was configured from VELTRANO_COMPANY_NAME,
// VELTRANO_PRODUCT_NAME, VELTRANO_VERSION and VELTRANO_ICON; set those instead.
#define VELTRANO_RC_COMPANY_NAME \"${VELTRANO_COMPANY_NAME}\"
#define VELTRANO_RC_PRODUCT_NAME \"${VELTRANO_PRODUCT_NAME}\"
#define VELTRANO_RC_VERSION_TEXT \"${VELTRANO_VERSION}\"
#define VELTRANO_RC_VERSION_NUMBERS ${numbers}
#define VELTRANO_RC_ICON \"${icon}\"
")
  veltrano_write_if_changed("${output}" "${header}")
  set(${summary_var} "\"${VELTRANO_PRODUCT_NAME}\" ${VELTRANO_VERSION} by \"${VELTRANO_COMPANY_NAME}\", icon ${icon}"
      PARENT_SCOPE)
endfunction()
