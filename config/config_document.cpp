#include "config/config_document.hpp"

#include "config/include_resolver.hpp"

namespace {

// Depth at which the catalogue is complete enough to list the models.
constexpr int catalogue_depth = 2;
// Depth that resolves a device entry completely; the include path and document limits of
// IncludeResolver bound what a self-including entry can make it fetch.
constexpr int device_depth = 999;

constexpr const char* devices_key = "devices";

}  // namespace

nlohmann::json ConfigDocument::resolve(const nlohmann::json& value, int depth) {
  // Includes left unresolved inside a merged web document carry no mark of where they came from,
  // so once any web document is in, none of them may read local files.
  IncludeResolver resolver(m_local);
  nlohmann::json resolved = resolver.resolve(value, "", depth);
  if (resolver.merged_remote()) m_local = false;
  const auto& failed = resolver.failed_includes();
  m_failed.insert(m_failed.end(), failed.begin(), failed.end());
  return resolved;
}

void ConfigDocument::load(const nlohmann::json& document, int depth) {
  m_source = document;
  m_document = document;
  m_resolved_depth = depth;
  m_local = true;
  m_failed.clear();
  m_document = resolve(m_document, depth);
}

bool ConfigDocument::retry_failed_includes() {
  if (m_failed.empty()) return false;
  const nlohmann::json source = m_source;
  load(source, m_resolved_depth);
  return true;
}

void ConfigDocument::ensure_depth(int depth) {
  if (m_resolved_depth >= depth) return;
  m_document = resolve(m_document, depth);
  m_resolved_depth = depth;
}

nlohmann::json& ConfigDocument::devices() {
  ensure_depth(catalogue_depth);
  return m_document[devices_key];
}

void ConfigDocument::resolve_device(const std::string& model) {
  nlohmann::json& entry = devices()[model];
  entry = resolve(entry, device_depth);
}
