#pragma once
// One resolution of "#include" directives: fetches the named documents, substitutes "$BASEURL" and
// merges them over the including object, within bounds that no web document can lift.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/fetch_url.hpp"

// Documents one resolution fetches at most; later entries are skipped with a line on stderr.
inline constexpr int max_included_documents = 64;

// What all documents merged into one configuration may hold together: their text (with every
// "$BASEURL" counted as the directory it becomes) and their elements (values and member names, as
// parse_config_text counts them). The elements bound the memory of the merged tree, which the
// text alone does not: 32 MiB of "[{},{},...]" would make eleven million objects.
inline constexpr std::uint64_t max_configuration_bytes = std::uint64_t{32} << 20;
inline constexpr std::size_t max_configuration_elements = 1'000'000;

// The part of those bounds not yet taken by merged documents.
struct DocumentAllowance {
  std::uint64_t bytes = max_configuration_bytes;
  std::size_t elements = max_configuration_elements;
};

// An include entry that was not merged: its fetch failed, its document passed a bound, or it was
// skipped because the resolution had reached its document limit, deadline or allowance.
struct FailedInclude {
  std::string url;     // the URL, user, password and secret query values masked
  std::string host;    // its host ("" for a local file)
  std::string reason;  // why, as the line on standard error says it
};

class IncludeResolver {
 public:
  // How an entry is fetched; fetch_document unless a test or fuzzer gives its own.
  using Fetch = std::function<FetchReply(const std::string& url, std::ostream& body, const FetchOptions& options)>;
  // Asked before every document and while it transfers, on the resolving thread; false cancels the
  // resolution, which then raises TransferCancelled.
  using KeepGoing = std::function<bool()>;

  // local_origin: the value to resolve comes from a local document (the built-in one or a "file"
  // URL), so its entries may name "file" URLs; a document fetched over http(s) never may, nor may
  // anything it includes. The resolution's one deadline (transfer_limits().resolution_time_limit)
  // starts here and holds for every later resolve() call of this resolver.
  explicit IncludeResolver(bool local_origin = true, Fetch fetch = fetch_document,
                           DocumentAllowance allowance = {}, KeepGoing keep_going = {});

  // Fetches and merges every "#include" entry of the value, to the given depth; entries that are
  // not absolute are appended to base. An entry already being resolved on the current include
  // path is not fetched again. A failed include writes one line to standard error: the URL, its
  // user, password and secret query values masked, and the reason. Once the document limit, the
  // deadline or the byte allowance is reached, the remaining entries are skipped with one line.
  nlohmann::json resolve(const nlohmann::json& value, const std::string& base, int depth);

  // True once a document fetched from anywhere but a local file has been merged.
  bool merged_remote() const { return m_merged_remote; }
  // Documents fetched (attempted) so far; each entry counts once, whatever its retries.
  int fetched_documents() const { return m_fetched; }
  // The entries not merged, in the order they were met, over every resolve() call.
  const std::vector<FailedInclude>& failed_includes() const { return m_failed; }
  // True once an entry was skipped for the document limit, the deadline or the used-up allowance.
  bool stopped() const { return m_stopped; }
  // What is left of the allowance after the documents merged so far.
  const DocumentAllowance& allowance() const { return m_allowance; }

 private:
  struct Context;
  void resolve_in_place(nlohmann::json& value, const Context& context, int depth);
  void handle_entry(nlohmann::json& object, const nlohmann::json& entry, const Context& context, int depth);
  // How a failure reads on standard error: "Include of URL failed: reason", or for an entry not
  // fetched because the resolution stopped, "Include of URL skipped: reason; later includes are
  // skipped too" once, the first time.
  enum class Failure { failed, skipped };
  // Records the entry as not merged and writes its line.
  void report_failure(const std::string& url, const std::string& reason, Failure kind = Failure::failed);
  // Writes the fetched document, substitutes "$BASEURL", resolves it further and merges it.
  void merge_document(nlohmann::json& object, nlohmann::json& document, const std::string& url, bool local, int depth);
  // Why no more entries are fetched, or empty while they are.
  std::string stop_reason() const;
  void check_cancel() const;
  // Whole milliseconds to the deadline: a transfer limit of zero would mean none at all.
  std::chrono::milliseconds time_left() const;

  bool m_local_origin;
  Fetch m_fetch;
  DocumentAllowance m_allowance;
  KeepGoing m_keep_going;
  std::chrono::steady_clock::time_point m_deadline;
  std::vector<std::string> m_path;
  int m_fetched = 0;
  bool m_stopped = false;
  bool m_merged_remote = false;
  std::vector<FailedInclude> m_failed;
};
