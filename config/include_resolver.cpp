// The include and merge algorithm of configuration documents: every "#include" array of an object
// names documents that are fetched, made absolute by "$BASEURL" and merged over that object.
#include "config/include_resolver.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "config/config_document.hpp"
#include "config/config_text.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "config/signature.hpp"
#include "config/transfer.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* include_key = "#include";
constexpr const char* base_url_pattern = "\\$BASEURL";
constexpr int attempts_per_entry = 3;

constexpr const char* include_failed_line = "Include of {} failed: {}\n";
constexpr const char* status_reason = "the server answered with status {}";
constexpr const char* no_library_reason = "the transfer library could not be initialised";
constexpr const char* out_of_time_reason = "no time left of the {} ms for this document";
constexpr const char* self_include_line = "Include of {} skipped: it is already being resolved on this include path\n";
constexpr const char* document_limit_line =
    "Include of {} skipped: one resolution fetches at most {} documents; later includes are skipped too\n";

// The directory a fetched document was substituted with, framed like the JSON diagnostics.
void write_base_directory(const std::string& directory) {
  std::cout << fmt::format("\n\n{}\n\n", diagnostics::mask_url_credentials(directory));
  std::cout.flush();
}

void write_error_line(const std::string& line) {
  std::cerr << line;
  std::cerr.flush();
}

}  // namespace

struct IncludeResolver::Context {
  std::string base;
  bool local = false;
};

IncludeResolver::IncludeResolver(bool local_origin, Fetch fetch)
    : m_local_origin(local_origin), m_fetch(std::move(fetch)) {}

json IncludeResolver::resolve(const json& value, const std::string& base, int depth) {
  json result = value;
  resolve_in_place(result, Context{base, m_local_origin}, depth);
  return result;
}

void IncludeResolver::handle_entry(json& object, const json& entry, const Context& context, int depth) {
  const auto text = entry.get<std::string>();
  const std::string url = url_is_absolute(text) ? text : context.base + text;
  const std::string shown = diagnostics::mask_url_credentials(url);
  if (std::find(m_path.begin(), m_path.end(), url) != m_path.end()) {
    write_error_line(fmt::format(self_include_line, shown));
    return;
  }
  if (m_fetched >= max_included_documents) {
    if (!m_limit_reported) write_error_line(fmt::format(document_limit_line, shown, max_included_documents));
    m_limit_reported = true;
    return;
  }
  ++m_fetched;

  const auto time_limit = transfer_limits().include_time_limit;
  const auto deadline = Clock::now() + time_limit;
  std::string reason;
  for (int attempt = 1; attempt <= attempts_per_entry; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The attempt that used up the time says best why the document did not come.
      if (reason.empty()) reason = fmt::format(out_of_time_reason, time_limit.count());
      break;
    }
    std::ostringstream body;
    FetchReply reply;
    try {
      reply = m_fetch(url, body, FetchOptions{context.local, left});
    } catch (const std::runtime_error& error) {
      // A failed transfer; the entry is tried again and dropped after the last attempt.
      reason = error.what();
      continue;
    }
    if (reply.result != 0) {
      write_error_line(fmt::format(include_failed_line, shown,
                                   reply.result == 2 ? fmt::format(status_reason, reply.status) : no_library_reason));
      return;
    }
    if (const auto refusal = signature_refusal(url, body.view(), m_fetch, FetchOptions{context.local, left}); !refusal.empty()) {
      write_error_line(fmt::format(include_failed_line, shown, refusal));
      return;
    }

    json document = parse_config_text(body.str());
    diagnostics::write_json(document);
    const std::string directory = url_directory(url);
    replace_in_strings(document, base_url_pattern, directory);
    write_base_directory(directory);
    diagnostics::write_json(document);

    const bool local = context.local && url_is_file(url);
    m_path.push_back(url);
    try {
      resolve_in_place(document, Context{directory, local}, depth - 1);
    } catch (...) {
      m_path.pop_back();
      throw;
    }
    m_path.pop_back();
    if (!local) m_merged_remote = true;
    if (!document.is_object()) return;
    for (auto& [key, member] : document.items()) {
      if (key != include_key) object[key] = std::move(member);
    }
    return;
  }
  write_error_line(fmt::format(include_failed_line, shown, reason));
}

void IncludeResolver::resolve_in_place(json& value, const Context& context, int depth) {
  if (depth <= 0) return;
  if (value.is_array()) {
    for (auto& element : value) resolve_in_place(element, context, depth - 1);
    return;
  }
  if (!value.is_object()) return;

  const auto directive = value.find(include_key);
  if (directive != value.end() && directive->is_array()) {
    const json entries = std::move(*directive);
    value.erase(include_key);
    for (const auto& entry : entries) handle_entry(value, entry, context, depth);
  }
  for (auto& member : value) resolve_in_place(member, context, depth - 1);
}

json resolve_includes(const json& value, const std::string& base, int depth) {
  return IncludeResolver().resolve(value, base, depth);
}
