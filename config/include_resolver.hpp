#pragma once
// One resolution of "#include" directives: fetches the named documents, substitutes "$BASEURL" and
// merges them over the including object, within bounds that no web document can lift.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/fetch_url.hpp"

// Documents one resolution fetches at most; later entries are skipped with a line on stderr.
inline constexpr int max_included_documents = 64;

// An include entry that could not be fetched.
struct FailedInclude {
  std::string url;     // the URL, user and password masked
  std::string host;    // its host ("" for a local file)
  std::string reason;  // why, as the line on standard error says it
};

class IncludeResolver {
 public:
  // How an entry is fetched; fetch_document unless a test or fuzzer gives its own.
  using Fetch = std::function<FetchReply(const std::string& url, std::ostream& body, const FetchOptions& options)>;

  // local_origin: the value to resolve comes from a local document (the built-in one or a "file"
  // URL), so its entries may name "file" URLs; a document fetched over http(s) never may, nor may
  // anything it includes.
  explicit IncludeResolver(bool local_origin = true, Fetch fetch = fetch_document);

  // Fetches and merges every "#include" entry of the value, to the given depth; entries that are
  // not absolute are appended to base. An entry already being resolved on the current include
  // path is not fetched again. A failed include writes one line to standard error: the URL, its
  // user and password masked, and the reason.
  nlohmann::json resolve(const nlohmann::json& value, const std::string& base, int depth);

  // True once a document fetched from anywhere but a local file has been merged.
  bool merged_remote() const { return m_merged_remote; }
  // Documents fetched (attempted) so far; each entry counts once, whatever its retries.
  int fetched_documents() const { return m_fetched; }
  // The entries whose fetch failed, in the order they were met.
  const std::vector<FailedInclude>& failed_includes() const { return m_failed; }

 private:
  struct Context;
  void resolve_in_place(nlohmann::json& value, const Context& context, int depth);
  void handle_entry(nlohmann::json& object, const nlohmann::json& entry, const Context& context, int depth);
  // Writes the line "Include of URL failed: reason" and records the failure.
  void report_failure(const std::string& url, const std::string& reason);

  bool m_local_origin;
  Fetch m_fetch;
  std::vector<std::string> m_path;
  int m_fetched = 0;
  bool m_limit_reported = false;
  bool m_merged_remote = false;
  std::vector<FailedInclude> m_failed;
};
