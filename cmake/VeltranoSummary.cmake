# What this build compiles into the installer, printed at the end of every
# configuration: a publisher checks here, before building, which hosts a
# release copy asks, which keys it trusts and which products it knows.
set(veltrano_summary "Compiled into the installer (no run-time configuration):\n")
string(APPEND veltrano_summary
       "  distribution requests  ${VELTRANO_SERVER_SCHEME}://${VELTRANO_CATALOGUE_HOST}/program_downloader.php "
       "(catalogue products)\n"
       "                         ${VELTRANO_SERVER_SCHEME}://${VELTRANO_BROWSER_HOST}/distr/info "
       "(browser products)\n"
       "  proxy probe            ${VELTRANO_PROBE_URL}\n")
if(VELTRANO_REPORT_PATH)
  string(APPEND veltrano_summary "  run reports            ${VELTRANO_REPORT_PATH} on the distribution host (docs/privacy-notice.md)\n")
else()
  string(APPEND veltrano_summary "  run reports            none\n")
endif()
# The number of comma-separated keys and their fingerprints, as
# veltrano-publish prints one beside a public key.
function(veltrano_key_fingerprints keys out_count out_prints)
  string(REPLACE "," ";" keys "${keys}")
  list(LENGTH keys count)
  set(prints)
  foreach(key ${keys})
    string(SHA256 digest "${key}")
    string(SUBSTRING "${digest}" 0 16 print)
    list(APPEND prints ${print})
  endforeach()
  list(JOIN prints ", " prints)
  set(${out_count} ${count} PARENT_SCOPE)
  set(${out_prints} "${prints}" PARENT_SCOPE)
endfunction()
if(veltrano_reply_keys)
  veltrano_key_fingerprints("${veltrano_reply_keys}" key_count prints)
  string(APPEND veltrano_summary
         "  reply keys             ${key_count}, fingerprints ${prints}: replies must be signed and carry \"expires\" and \"sha256-parts\"\n")
else()
  string(APPEND veltrano_summary "  reply keys             none: replies are read unsigned\n")
endif()
string(APPEND veltrano_summary "  authorities            ${veltrano_authorities_summary}\n")
if(veltrano_release_keys)
  veltrano_key_fingerprints("${veltrano_release_keys}" key_count prints)
  string(APPEND veltrano_summary
         "  release keys           ${key_count}, fingerprints ${prints}: replies must carry \"release-signatures\"\n")
endif()
string(APPEND veltrano_summary "  products               from ${veltrano_products_file}:\n")
string(REGEX REPLACE "\n$" "" products "${veltrano_products_summary}")
string(REPLACE "\n" "\n                           " products "${products}")
string(APPEND veltrano_summary "                           ${products}\n")
string(APPEND veltrano_summary "  Windows resources      ${veltrano_brand_summary}\n")
if(VELTRANO_DEV_LOG_PATH)
  string(APPEND veltrano_summary "  diagnostic log         ${VELTRANO_DEV_LOG_PATH} (appended to by every run)\n")
else()
  string(APPEND veltrano_summary "  diagnostic log         veltrano-SLUG.log (Linux: veltrano-SLUG.UID.log) in the temporary folder, at most 1 MiB, begun anew each run\n")
endif()
message(STATUS "${veltrano_summary}")
