#pragma once

#include <curl/curl.h>

#include "transport/proxy_settings.h"

namespace veltrano {

// The sign-in scheme each proxy asked for in its first 407 of this run, so
// that every later request through it offers the credentials at once, in that
// scheme, instead of going out once without them to be refused again.
// Process-wide and safe from any thread.

// After a transfer through `proxy`: when the proxy answered it with a 407,
// remembers the scheme libcurl picks from those the proxy offered (the
// strongest), and sets it on `handle` for the handle's next requests. Nothing
// for a proxy without credentials, or one offered the user's logon.
void learnProxyScheme(CURL* handle, const ProxySettings& proxy);

// The one scheme (a CURLAUTH_ bit) to offer `proxy` at once; 0 while it has
// not asked for one in this run.
unsigned long proxySchemeOfRun(const ProxySettings& proxy);

// Tests only: forgets every proxy's scheme.
void forgetProxySchemes();

}  // namespace veltrano
