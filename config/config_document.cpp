#include "config/config_document.hpp"

namespace {

// Depth at which the catalogue is complete enough to list the models.
constexpr int catalogue_depth = 2;
// Depth that resolves a device entry completely.
constexpr int device_depth = 999;

constexpr const char* devices_key = "devices";

}  // namespace

void ConfigDocument::load(const nlohmann::json& document, int depth) {
  m_document = document;
  m_resolved_depth = depth;
  m_document = resolve_includes(m_document, "", depth);
}

void ConfigDocument::ensure_depth(int depth) {
  if (m_resolved_depth >= depth) return;
  m_document = resolve_includes(m_document, "", depth);
  m_resolved_depth = depth;
}

nlohmann::json& ConfigDocument::devices() {
  ensure_depth(catalogue_depth);
  return m_document[devices_key];
}

void ConfigDocument::resolve_device(const std::string& model) {
  nlohmann::json& entry = devices()[model];
  entry = resolve_includes(entry, "", device_depth);
}
