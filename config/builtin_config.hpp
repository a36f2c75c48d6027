#pragma once
#include <string_view>

// The built-in configuration text (JSON with comments): what the tool needs offline, and the
// "#include" of the web document set at build time.
std::string_view builtin_config_text();
