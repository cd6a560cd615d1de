#pragma once

#include <curl/curl.h>

#include <string>

namespace veltrano {

// Trust loaded once per run and shared by every TLS connection of the run,
// instead of once per connection (about 140 system authorities parsed for
// each of a download's connections otherwise).
//
// Sets on `handle`, whose verification options are already set and stay as
// they are (a trust set on the handle afterwards would be replaced):
// - on every platform, the run's cache of TLS sessions, so that a connection
//   to a server already verified in this run can resume the session instead of
//   a full handshake;
// - where libcurl speaks OpenSSL, one certificate store for the run, built on
//   first use from `authoritiesFile` (empty: the system's authorities, as this
//   libcurl would load them) and handed to every connection. Verification
//   itself is unchanged.
// Each trust source has its own store and session cache: a session verified
// under one trust is never resumed under another.
void shareTrustOfRun(CURL* handle, const std::string& authoritiesFile);

// Only the run's cache of TLS sessions, for handles that carry their
// authorities themselves (`authorities`, the same bytes on every handle, names
// the cache): a connection to a server already verified under them resumes
// its session instead of a full handshake.
void shareSessionsOfRun(CURL* handle, const std::string& authorities);

// Tests only: the next handles load their trust afresh (an authorities file
// may have been written again under the same name).
void forgetTrustOfRun();

}  // namespace veltrano
