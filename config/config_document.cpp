#include "config/config_document.hpp"

namespace {

// Depth at which the catalogue is complete enough to list the models.
constexpr int catalogue_depth = 2;
// Depth that resolves a device entry completely; the include path and document limits of
// IncludeResolver bound what a self-including entry can make it fetch.
constexpr int device_depth = 999;
constexpr const char* devices_key = "devices";

}  // namespace

IncludeResolver ConfigDocument::make_resolver(const IncludeResolver::KeepGoing& keep_going) const {
  return IncludeResolver(m_local, fetch_document, m_allowance, keep_going);
}

nlohmann::json ConfigDocument::resolve(IncludeResolver& resolver, const nlohmann::json& value, int depth) {
  const std::size_t known_failures = resolver.failed_includes().size();
  nlohmann::json resolved = resolver.resolve(value, "", depth);
  // Includes left unresolved inside a merged web document carry no mark of where they came from,
  // so once any web document is in, none of them may read local files.
  if (resolver.merged_remote()) m_local = false;
  m_allowance = resolver.allowance();
  // One resolver may serve several calls (resolve_devices): only the failures of this one are new.
  const auto& failed = resolver.failed_includes();
  m_failed.insert(m_failed.end(), failed.begin() + static_cast<std::ptrdiff_t>(known_failures), failed.end());
  return resolved;
}

void ConfigDocument::load(const nlohmann::json& document, int depth, const IncludeResolver::KeepGoing& keep_going) {
  m_source = document;
  m_document = document;
  m_resolved_depth = depth;
  m_local = true;
  m_failed.clear();
  m_allowance = DocumentAllowance{};
  m_resolved_models.clear();
  IncludeResolver resolver = make_resolver(keep_going);
  m_document = resolve(resolver, m_document, depth);
}

bool ConfigDocument::retry_failed_includes() {
  if (m_failed.empty()) return false;
  const nlohmann::json source = m_source;
  load(source, m_resolved_depth);
  return true;
}

void ConfigDocument::ensure_depth(int depth) {
  if (m_resolved_depth >= depth) return;
  IncludeResolver resolver = make_resolver();
  m_document = resolve(resolver, m_document, depth);
  m_resolved_depth = depth;
}

nlohmann::json& ConfigDocument::devices() {
  ensure_depth(catalogue_depth);
  return m_document[devices_key];
}

void ConfigDocument::resolve_device(const std::string& model) {
  nlohmann::json& entry = devices()[model];
  if (device_resolved(model)) return;
  IncludeResolver resolver = make_resolver();
  entry = resolve(resolver, entry, device_depth);
  m_resolved_models.insert(model);
}

std::vector<std::string> ConfigDocument::resolve_devices(const std::vector<std::string>& models,
                                                         const IncludeResolver::KeepGoing& keep_going) {
  nlohmann::json& catalogue = devices();
  std::vector<std::string> resolved;
  IncludeResolver resolver = make_resolver(keep_going);
  for (const std::string& model : models) {
    nlohmann::json& entry = catalogue[model];
    if (!device_resolved(model)) {
      // Resolved into a copy: a cancel or a limit reached half-way leaves the entry as it was. Its
      // includes have not failed then: they are fetched when the model is next asked for.
      const DocumentAllowance before = m_allowance;
      const std::size_t failures_before = m_failed.size();
      nlohmann::json copy = resolve(resolver, entry, device_depth);
      if (resolver.stopped()) {
        m_allowance = before;
        m_failed.resize(failures_before);
        break;
      }
      entry = std::move(copy);
      m_resolved_models.insert(model);
    }
    resolved.push_back(model);
  }
  return resolved;
}
