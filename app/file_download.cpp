// Download and verification of the files ticked on the versions page.
#include <stdexcept>

#include "app/app.hpp"

namespace {

constexpr const char* download_unavailable_text = "Downloading firmware files is not available yet";

}  // namespace

std::uint64_t App::download_selected_files() { throw std::runtime_error(download_unavailable_text); }
