// The firmware version page: what was found and what will be installed.
#include <stdexcept>

#include "app/app.hpp"

namespace {

constexpr const char* versions_unavailable_text = "The firmware version page is not available yet";
constexpr const char* override_unavailable_text = "Overriding the device model is not available yet";
constexpr const char* choice_unavailable_text = "Choosing another firmware version is not available yet";

}  // namespace

void App::refresh_versions_page() { throw std::runtime_error(versions_unavailable_text); }

void App::on_override_model(wxCommandEvent&) { throw std::runtime_error(override_unavailable_text); }

void App::on_choose_version(wxCommandEvent&) { throw std::runtime_error(choice_unavailable_text); }
