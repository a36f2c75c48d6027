#pragma once
// A real HTTP (or HTTPS) server on 127.0.0.1 for tests: http_server.py, run as a child process,
// serves the files below a root folder. Requests are counted and can be made to fail per path.
// Paths are matched without query or fragment.
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace test_support {

class HttpServer {
 public:
  enum class Scheme { http, https };

  // Serves files below root on 127.0.0.1; port 0 picks a free port. Returns once it accepts.
  // With Scheme::https the server presents a self-signed certificate made for this run, which
  // clients that verify their peer refuse.
  // With a network namespace name the server runs inside that namespace (its own loopback).
  explicit HttpServer(std::filesystem::path root, int port = 0, Scheme scheme = Scheme::http,
                      const std::string& netns = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>" + path ("https://" in https mode).
  std::string url(const std::string& path) const;
  // The next `times` requests for the path are dropped without a reply.
  void fail_next(const std::string& path, int times);
  // Requests for the path are answered with this status and no body from now on.
  void respond_status(const std::string& path, int status);
  // Requests for the path are answered with a 302 redirect to the location from now on.
  void redirect(const std::string& path, const std::string& location);
  // How a path can be answered badly (see http_server.py): nothing at all, headers and then
  // nothing, a byte per second, 40 MiB of unannounced length, half of an announced body, the file
  // itself in ten pieces 100 ms apart.
  enum class Misbehaviour { silent, stall, drip, huge, cut, slow };
  // Requests for the path are answered so from now on.
  void misbehave(const std::string& path, Misbehaviour mode);
  // Requests seen for the path so far (dropped and refused ones included).
  int request_count(const std::string& path) const;

 private:
  void send_command(const std::string& line);

  std::filesystem::path m_control;
  Scheme m_scheme;
  int m_port = 0;
  std::unique_ptr<ChildProcess> m_process;
};

}  // namespace test_support
