#pragma once
#include <iosfwd>
#include <string>

// Fetches the URL (http, https, file) into the stream, following redirects.
// Returns 0 when fetched, 1 when the transfer library cannot be initialised, 2 for an http(s) status
// outside 200..299. A failed transfer raises std::runtime_error "Download failed: " + libcurl's text.
int fetch_url(const std::string& url, std::ostream& out);
