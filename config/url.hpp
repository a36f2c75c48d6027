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
