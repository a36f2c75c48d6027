#include "config/fetch_url.hpp"

#include <algorithm>
#include <ostream>

#include "config/transfer.hpp"

namespace {

constexpr int fetched = 0;
constexpr int no_transfer_library = 1;
constexpr int bad_status = 2;

}  // namespace

FetchReply fetch_reply(const TransferResult& result) {
  if (!result.started) return {no_transfer_library, 0};
  if (!result.http) return {fetched, 0};
  return {result.status >= 200 && result.status <= 299 ? fetched : bad_status, result.status};
}

FetchReply fetch_document(const std::string& url, std::ostream& out, const FetchOptions& options) {
  TransferRequest request;
  request.url = url;
  request.local_files = options.local_files;
  // A cap of zero would mean none at all to the transfer library.
  request.max_bytes = std::clamp<std::uint64_t>(options.max_bytes, 1, max_document_bytes);
  request.time_limit = options.time_limit;
  if (options.keep_going) {
    request.progress = [&options](std::uint64_t, std::uint64_t) { return options.keep_going(); };
  }
  const TransferResult result = run_transfer(request, [&out](const char* data, std::size_t size) {
    out.write(data, static_cast<std::streamsize>(size));
    return true;
  });
  return fetch_reply(result);
}

int fetch_url(const std::string& url, std::ostream& out, const FetchOptions& options) {
  return fetch_document(url, out, options).result;
}
