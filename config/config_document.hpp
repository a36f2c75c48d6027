#pragma once
// The configuration document: the built-in document with its web includes merged over it,
// resolved to a bounded depth and made deeper on demand.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/include_resolver.hpp"

// Fetches and merges every "#include" entry of the value, to the given depth, as a local document
// would (IncludeResolver); entries that are not absolute are appended to base.
nlohmann::json resolve_includes(const nlohmann::json& value, const std::string& base, int depth);

class ConfigDocument {
 public:
  // The document is local (the built-in one): its own includes may name "file" URLs.
  void load(const nlohmann::json& document, int depth);
  void ensure_depth(int depth);
  // The catalogue (member "devices"), resolved to depth 2 at least; created null when missing.
  nlohmann::json& devices();
  // Resolves one device entry of the catalogue completely; its includes are fetched only once.
  void resolve_device(const std::string& model);
  nlohmann::json& document() { return m_document; }
  const nlohmann::json& document() const { return m_document; }
  int resolved_depth() const { return m_resolved_depth; }

  // The includes that failed since the document was loaded (or last retried), in order.
  const std::vector<FailedInclude>& failed_includes() const { return m_failed; }
  // When an include failed: loads the document again from what was given to load, so that the
  // failed includes are fetched again (those that worked are fetched again too; device entries
  // are resolved again when they are next asked for). False when nothing had failed.
  bool retry_failed_includes();

 private:
  nlohmann::json resolve(const nlohmann::json& value, int depth);

  int m_resolved_depth = 0;
  nlohmann::json m_document;
  // The document as given to load, before any include was resolved.
  nlohmann::json m_source;
  std::vector<FailedInclude> m_failed;
  // No web document has been merged yet, so the includes left for later are all local ones.
  bool m_local = true;
};
