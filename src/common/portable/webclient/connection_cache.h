#pragma once

#include <curl/curl.h>

namespace web_client {

// The process's one cache of open connections (and of host lookups) for its own requests: the
// gateway's requests go to one host one after another, and under Wine every TLS handshake costs
// a chain check against the whole root store. A connection is taken again only for the same
// host, port, proxy and certificate policy; each transfer still has its own easy handle. Safe
// from any thread. Null when libcurl cannot make one (each request then connects on its own).
// Made on first use and kept to the end of the process: a request may run on any thread until then.
CURLSH* SharedConnections();

}  // namespace web_client
