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
constexpr const char* base_url_pattern = "$BASEURL";
constexpr int attempts_per_entry = 3;

constexpr const char* include_failed_line = "Include of {} failed: {}\n";
constexpr const char* include_skipped_line = "Include of {} skipped: {}; later includes are skipped too\n";
constexpr const char* status_reason = "the server answered with status {}";
constexpr const char* no_library_reason = "the transfer library could not be initialised";
constexpr const char* out_of_time_reason = "no time left of the {} ms for this configuration's documents";
constexpr const char* document_limit_reason = "one resolution fetches at most {} documents";
constexpr const char* deadline_reason = "the {} ms for fetching this configuration's documents have run out";
constexpr const char* bytes_used_up_reason = "this configuration's documents have reached {} MiB together";
constexpr const char* bytes_reason = "this configuration's documents would pass {} MiB together";
constexpr const char* elements_reason = "this configuration's documents would hold more than {} elements together";
constexpr const char* html_reason =
    "the server sent an HTML page, not a firmware list: is a network login page in the way?";
constexpr const char* truncated_reason = "the firmware list arrived incomplete (it ends after {} bytes)";
constexpr const char* damaged_reason = "the server sent a damaged firmware list ({})";
constexpr const char* self_include_line = "Include of {} skipped: it is already being resolved on this include path\n";

constexpr std::string_view base_url_text = "$BASEURL";

std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> 20; }

// What the text becomes when every "$BASEURL" in it is replaced by the directory: an upper bound,
// since member names and comments count too.
std::uint64_t substituted_size(std::string_view text, const std::string& directory) {
  std::uint64_t size = text.size();
  if (directory.size() <= base_url_text.size()) return size;
  const std::uint64_t growth = directory.size() - base_url_text.size();
  for (auto at = text.find(base_url_text); at != std::string_view::npos; at = text.find(base_url_text, at + 1)) {
    size += growth;
  }
  return size;
}

// Why a fetched text is not a document, as a user can act on it: a web page (a network's login
// page answers every address), a transfer cut short, or a damaged text with the library's account
// of the place ("line 2, column 10: syntax error while parsing ...").
std::string unparsable_reason(std::string_view text, const json::exception& error) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '<') return html_reason;
  const auto* parse_error = dynamic_cast<const json::parse_error*>(&error);
  if (parse_error != nullptr && parse_error->byte > text.size()) return fmt::format(truncated_reason, text.size());
  std::string_view detail = error.what();
  if (const auto id_end = detail.find("] "); id_end != std::string_view::npos) detail.remove_prefix(id_end + 2);
  for (const std::string_view prefix : {std::string_view("parse error at "), std::string_view("parse error: ")}) {
    if (detail.substr(0, prefix.size()) == prefix) detail.remove_prefix(prefix.size());
  }
  return fmt::format(damaged_reason, detail);
}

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

IncludeResolver::IncludeResolver(bool local_origin, Fetch fetch, DocumentAllowance allowance, KeepGoing keep_going)
    : m_local_origin(local_origin),
      m_fetch(std::move(fetch)),
      m_allowance(allowance),
      m_keep_going(std::move(keep_going)),
      m_deadline(Clock::now() + transfer_limits().resolution_time_limit) {}

json IncludeResolver::resolve(const json& value, const std::string& base, int depth) {
  json result = value;
  resolve_in_place(result, Context{base, m_local_origin}, depth);
  return result;
}

std::string IncludeResolver::stop_reason() const {
  if (m_fetched >= max_included_documents) return fmt::format(document_limit_reason, max_included_documents);
  if (time_left().count() <= 0) {
    return fmt::format(deadline_reason, transfer_limits().resolution_time_limit.count());
  }
  if (m_allowance.bytes == 0) return fmt::format(bytes_used_up_reason, mebibytes(max_configuration_bytes));
  return {};
}

std::chrono::milliseconds IncludeResolver::time_left() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
}

void IncludeResolver::check_cancel() const {
  if (m_keep_going && !m_keep_going()) throw TransferCancelled();
}

void IncludeResolver::handle_entry(json& object, const json& entry, const Context& context, int depth) {
  const auto text = entry.get<std::string>();
  const std::string url = url_is_absolute(text) ? text : context.base + text;
  const std::string shown = diagnostics::mask_url_credentials(url);
  if (std::find(m_path.begin(), m_path.end(), url) != m_path.end()) {
    write_error_line(fmt::format(self_include_line, shown));
    return;
  }
  if (const std::string reason = stop_reason(); !reason.empty()) {
    report_failure(url, reason, Failure::skipped);
    return;
  }
  check_cancel();
  ++m_fetched;

  const std::string directory = url_directory(url);
  const auto time_limit = transfer_limits().resolution_time_limit;
  FetchOptions options;
  options.local_files = context.local;
  options.max_bytes = std::min(max_document_bytes, m_allowance.bytes);
  options.keep_going = m_keep_going;
  std::string reason;
  for (int attempt = 1; attempt <= attempts_per_entry; ++attempt) {
    options.time_limit = time_left();
    if (options.time_limit.count() <= 0) {
      // The attempt that used up the time says best why the document did not come.
      if (reason.empty()) reason = fmt::format(out_of_time_reason, time_limit.count());
      break;
    }
    check_cancel();
    std::ostringstream body;
    FetchReply reply;
    try {
      reply = m_fetch(url, body, options);
    } catch (const TransferCancelled&) {
      throw;
    } catch (const TransferTooLarge& error) {
      const bool capped_by_allowance = options.max_bytes < max_document_bytes;
      reason = capped_by_allowance ? fmt::format(bytes_reason, mebibytes(max_configuration_bytes)) : error.what();
      continue;
    } catch (const std::runtime_error& error) {
      // A failed transfer; the entry is tried again and dropped after the last attempt.
      reason = error.what();
      continue;
    }
    if (reply.result != 0) {
      report_failure(url, reply.result == 2 ? fmt::format(status_reason, reply.status) : no_library_reason);
      return;
    }
    // The signature comes under the same deadline and cancel as the document, as a text of a
    // signature's size. Past the deadline its transfer gets one millisecond (zero would mean no
    // limit) and fails, so the document is refused rather than taken unchecked.
    FetchOptions signature_options = options;
    signature_options.max_bytes = max_signature_text;
    signature_options.time_limit = std::max(time_left(), std::chrono::milliseconds(1));
    if (const auto refusal = signature_refusal(url, body.view(), m_fetch, signature_options); !refusal.empty()) {
      report_failure(url, refusal);
      return;
    }

    // Parsed from the stream's own buffer: no second copy of a large text.
    const std::string_view fetched_text = body.view();
    const std::uint64_t size = substituted_size(fetched_text, directory);
    if (size > m_allowance.bytes) {
      report_failure(url, fmt::format(bytes_reason, mebibytes(max_configuration_bytes)));
      return;
    }
    json document;
    try {
      document = parse_config_text(fetched_text, m_allowance.elements);
    } catch (const TooManyElements&) {
      report_failure(url, fmt::format(elements_reason, max_configuration_elements));
      return;
    } catch (const json::exception& error) {
      // Not a document: dropped like one that could not be fetched, so the rest still loads.
      report_failure(url, unparsable_reason(fetched_text, error));
      return;
    }
    m_allowance.bytes -= size;
    body = std::ostringstream();
    const bool local = context.local && url_is_file(url);
    merge_document(object, document, url, local, depth);
    return;
  }
  report_failure(url, reason);
}

void IncludeResolver::report_failure(const std::string& url, const std::string& reason, Failure kind) {
  const std::string shown = diagnostics::mask_url_credentials(url);
  if (kind == Failure::failed) {
    write_error_line(fmt::format(include_failed_line, shown, reason));
  } else {
    if (!m_stopped) write_error_line(fmt::format(include_skipped_line, shown, reason));
    m_stopped = true;
  }
  m_failed.push_back({shown, url_host(url), reason});
}

void IncludeResolver::merge_document(json& object, json& document, const std::string& url, bool local, int depth) {
  diagnostics::write_json(document);
  const std::string directory = url_directory(url);
  replace_in_strings(document, base_url_pattern, directory);
  write_base_directory(directory);
  diagnostics::write_json(document);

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
