// The device search behind the first page.
#include <stdexcept>

#include "app/app.hpp"

namespace {

constexpr const char* search_unavailable_text = "Device search is not available yet";

}  // namespace

bool App::search_device() { throw std::runtime_error(search_unavailable_text); }
