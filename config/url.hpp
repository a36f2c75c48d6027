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
