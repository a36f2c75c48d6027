#pragma once
// Helpers on URL text; no parsing beyond what the include and download rules need.
#include <string>

bool url_is_absolute(const std::string& url);
// True when the URL's scheme is http or https, in any case.
bool url_is_web(const std::string& url);
// True when the URL's scheme is file, in any case.
bool url_is_file(const std::string& url);
std::string url_directory(const std::string& url);
std::string url_file_name(const std::string& url);
std::string url_path(const std::string& url);
// The host of an absolute URL as libcurl reads it ("downloads.example.com", "127.0.0.1"); "" when
// the URL names none (a "file" URL) or does not parse.
std::string url_host(const std::string& url);

// True when an HTML page may load the resource (image, style sheet, frame): an absolute http or
// https URL, or an embedded "data:" one, in any case. Everything else is refused: local files,
// relative references (they would resolve against the working directory), other schemes, and any
// URL with a "#", which the HTML window's file system reads as "outer#protocol:inner" and would
// open with the inner protocol ("http://h/a#file:/etc/hostname" reads a local file).
bool url_may_be_loaded_by_page(const std::string& url);
