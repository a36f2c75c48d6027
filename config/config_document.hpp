#pragma once
// The configuration document: the built-in document with its web includes merged over it,
// resolved to a bounded depth and made deeper on demand.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/include_resolver.hpp"

// Fetches and merges every "#include" entry of the value, to the given depth, as a local document
// would (IncludeResolver); entries that are not absolute are appended to base.
nlohmann::json resolve_includes(const nlohmann::json& value, const std::string& base, int depth);

// Every resolution of one document is bounded on its own (one deadline, max_included_documents);
// all of them together merge no more than the DocumentAllowance of max_configuration_bytes and
// max_configuration_elements, so the tree stays bounded however often it is made deeper.
class ConfigDocument {
 public:
  // The document is local (the built-in one): its own includes may name "file" URLs. keep_going
  // is asked before every document and during every transfer; false stops the load with
  // TransferCancelled.
  void load(const nlohmann::json& document, int depth, const IncludeResolver::KeepGoing& keep_going = {});
  void ensure_depth(int depth);
  // The catalogue (member "devices"), resolved to depth 2 at least; created null when missing.
  nlohmann::json& devices();
  // Resolves one device entry of the catalogue completely, once: later calls fetch nothing.
  void resolve_device(const std::string& model);
  // Resolves the entries of several models completely in ONE resolution: one deadline and at most
  // max_included_documents fetched for all of them together. A model is either resolved
  // completely or left as it was: the first model that would pass the document limit or the
  // deadline is left unresolved, and so is every model after it (resolve_device can still fetch
  // it later). keep_going is asked before every document and during every transfer, on the
  // calling thread; false stops at once with TransferCancelled, leaving the model being resolved
  // as it was. Returns the models now resolved (those resolved before included), in the given
  // order.
  std::vector<std::string> resolve_devices(const std::vector<std::string>& models,
                                           const IncludeResolver::KeepGoing& keep_going = {});
  bool device_resolved(const std::string& model) const { return m_resolved_models.count(model) != 0; }
  nlohmann::json& document() { return m_document; }
  const nlohmann::json& document() const { return m_document; }
  int resolved_depth() const { return m_resolved_depth; }
  // What later resolutions may still merge.
  const DocumentAllowance& allowance() const { return m_allowance; }

  // The includes not merged since the document was loaded (or last retried), in order: failed
  // fetches, documents past the allowance, entries skipped at the document limit or the deadline.
  // A model that resolve_devices leaves as it was leaves none: it is fetched when next asked for.
  const std::vector<FailedInclude>& failed_includes() const { return m_failed; }
  // When an include failed: loads the document again from what was given to load, so that the
  // failed includes are fetched again (those that worked are fetched again too; device entries
  // are resolved again when they are next asked for), in one resolution with a deadline and an
  // allowance of its own. False when nothing had failed.
  bool retry_failed_includes();

 private:
  IncludeResolver make_resolver(const IncludeResolver::KeepGoing& keep_going = {}) const;
  // The value resolved by the resolver; the allowance it took is kept.
  nlohmann::json resolve(IncludeResolver& resolver, const nlohmann::json& value, int depth);

  int m_resolved_depth = 0;
  nlohmann::json m_document;
  // The document as given to load, before any include was resolved.
  nlohmann::json m_source;
  std::vector<FailedInclude> m_failed;
  // No web document has been merged yet, so the includes left for later are all local ones.
  bool m_local = true;
  DocumentAllowance m_allowance;
  std::set<std::string> m_resolved_models;
};
