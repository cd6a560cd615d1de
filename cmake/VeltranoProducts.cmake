# The products file: which products an installer can install, read when the
# build is configured and compiled into the product catalogue (src/app),
# which the installer and the publisher tools share. The file's format is
# described at the top of src/app/products.txt, the default file.
#
# veltrano_product_table(FILE OUTPUT SUMMARY_VAR) checks FILE and writes the
# catalogue's rows to OUTPUT (a C++ fragment, rewritten only when it
# changes); SUMMARY_VAR gets one line per product for the configure summary.
# A file that breaks a rule stops the configuration with its path, the line
# and what is wrong.
#
# As a script, for a check without configuring the whole project:
#   cmake -DPRODUCTS_FILE=FILE -DOUTPUT=FRAGMENT -P cmake/VeltranoProducts.cmake

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/VeltranoGeneratedFile.cmake)

# Valid UTF-8 without control characters (tab allowed), over the text's
# hexadecimal form (two lower-case digits per byte): ASCII 0x20-0x7E, and
# the well-formed multi-byte sequences (no overlong forms, no surrogates,
# nothing past U+10FFFF).
set(_veltrano_cont "[89ab][0-9a-f]")
set(_veltrano_utf8_hex
    "^(09|[2-6][0-9a-f]|7[0-9a-e]"
    "|c[2-9a-f]${_veltrano_cont}|d[0-9a-f]${_veltrano_cont}"
    "|e0[ab][0-9a-f]${_veltrano_cont}|e[1-9a-ce-f]${_veltrano_cont}${_veltrano_cont}"
    "|ed[89][0-9a-f]${_veltrano_cont}"
    "|f0[9ab][0-9a-f]${_veltrano_cont}${_veltrano_cont}"
    "|f[1-3]${_veltrano_cont}${_veltrano_cont}${_veltrano_cont}"
    "|f48[0-9a-f]${_veltrano_cont}${_veltrano_cont})*$")
string(JOIN "" _veltrano_utf8_hex ${_veltrano_utf8_hex})

function(_veltrano_products_fail line what)
  if("${line}" STREQUAL "")
    message(FATAL_ERROR "products file ${_veltrano_products_file}: ${what}")
  else()
    message(FATAL_ERROR "products file ${_veltrano_products_file}: line ${line}: ${what}")
  endif()
endfunction()

function(veltrano_product_table file output summary_var)
  set(_veltrano_products_file "${file}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    _veltrano_products_fail("" "there is no such file (VELTRANO_PRODUCTS_FILE names it)")
  endif()
  file(READ "${file}" content)
  string(ASCII 239 187 191 byte_order_mark)
  string(FIND "${content}" "${byte_order_mark}" at)
  if(at EQUAL 0)
    string(SUBSTRING "${content}" 3 -1 content)
  endif()

  # CMake splits lists at ';' (not inside '[...]', not after '\'): those
  # bytes stand in for themselves as control characters while the text is
  # cut into lines, which the file may not hold anyway.
  string(ASCII 1 semicolon)
  string(ASCII 2 open_bracket)
  string(ASCII 3 close_bracket)
  string(ASCII 4 backslash)
  foreach(stand_in "${semicolon}" "${open_bracket}" "${close_bracket}" "${backslash}")
    string(FIND "${content}" "${stand_in}" at)
    if(NOT at EQUAL -1)
      _veltrano_products_fail("" "holds a control character")
    endif()
  endforeach()
  string(REPLACE "\\" "${backslash}" content "${content}")
  string(REPLACE ";" "${semicolon}" content "${content}")
  string(REPLACE "[" "${open_bracket}" content "${content}")
  string(REPLACE "]" "${close_bracket}" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")

  set(number 0)
  set(codes)
  set(slug_keys)
  set(rows "")
  set(summary "")
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(REPLACE "${backslash}" "\\" line "${line}")
    string(REPLACE "${semicolon}" ";" line "${line}")
    string(REPLACE "${open_bracket}" "[" line "${line}")
    string(REPLACE "${close_bracket}" "]" line "${line}")
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line MATCHES "^[ \t]*$" OR line MATCHES "^[ \t]*#")
      continue()
    endif()
    string(HEX "${line}" hex)
    if(NOT hex MATCHES "${_veltrano_utf8_hex}")
      _veltrano_products_fail(${line_number} "is not UTF-8 text without control characters")
    endif()
    if(NOT line MATCHES "^[ \t]*([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t].*)$")
      _veltrano_products_fail(${line_number}
        "expected CODE ENDPOINT SLUG DISPLAY NAME (blanks between them), found \"${line}\"")
    endif()
    set(code "${CMAKE_MATCH_1}")
    set(endpoint "${CMAKE_MATCH_2}")
    set(slug "${CMAKE_MATCH_3}")
    string(STRIP "${CMAKE_MATCH_4}" name)

    string(TOLOWER "${code}" lower_code)
    if(NOT code MATCHES "^[a-z0-9_]+$")
      if(code MATCHES "^[A-Za-z0-9_]+$")
        _veltrano_products_fail(${line_number}
          "the code \"${code}\" holds capitals; an installer lower-cases the tag's programId before it looks it up and would never find it: write \"${lower_code}\"")
      endif()
      _veltrano_products_fail(${line_number}
        "the code \"${code}\" holds a character other than a-z, 0-9 and '_'")
    endif()
    string(LENGTH "${code}" length)
    if(length GREATER 64)
      _veltrano_products_fail(${line_number} "the code \"${code}\" is longer than 64 characters")
    endif()
    list(FIND codes "${code}" earlier)
    if(NOT earlier EQUAL -1)
      _veltrano_products_fail(${line_number} "the code \"${code}\" is given twice")
    endif()

    if(endpoint STREQUAL "catalogue")
      set(uses_browser false)
    elseif(endpoint STREQUAL "browser")
      set(uses_browser true)
    else()
      _veltrano_products_fail(${line_number}
        "the endpoint is catalogue (/program_downloader.php) or browser (/distr/info), not \"${endpoint}\"")
    endif()

    string(LENGTH "${slug}" length)
    if(NOT slug MATCHES "^[A-Za-z0-9_-]+$" OR length GREATER 64)
      _veltrano_products_fail(${line_number}
        "the slug \"${slug}\" must be 1 to 64 of A-Z, a-z, 0-9, '_' and '-' (it names files)")
    endif()
    # Windows compares file names without regard to case.
    string(TOLOWER "${slug}" slug_key)
    list(FIND slug_keys "${slug_key}" earlier)
    if(NOT earlier EQUAL -1)
      _veltrano_products_fail(${line_number}
        "the slug \"${slug}\" is given twice (without regard to case, as Windows names files)")
    endif()

    string(LENGTH "${name}" length)
    if(length GREATER 200)
      _veltrano_products_fail(${line_number} "the display name is longer than 200 bytes")
    endif()

    list(APPEND codes "${code}")
    list(APPEND slug_keys "${slug_key}")
    math(EXPR number "${number} + 1")
    string(REPLACE "\\" "\\\\" literal "${name}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    string(APPEND rows "    {u\"${code}\", u\"${literal}\", u\"${slug}\", ${uses_browser}},\n")
    string(APPEND summary "${number} ${code}: ${name} (${endpoint}, ${slug})\n")
  endforeach()
  if(number EQUAL 0)
    _veltrano_products_fail("" "names no product")
  endif()

  set(fragment "// Made from ${file} when the build was configured; edit that file instead.\n${rows}")
  veltrano_write_if_changed("${output}" "${fragment}")
  set(${summary_var} "${summary}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT PRODUCTS_FILE OR NOT OUTPUT)
    message(FATAL_ERROR "usage: cmake -DPRODUCTS_FILE=FILE -DOUTPUT=FRAGMENT -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  veltrano_product_table("${PRODUCTS_FILE}" "${OUTPUT}" summary)
  message("${summary}")
endif()
