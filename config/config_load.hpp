#pragma once
// A configuration document loaded on a worker thread, so that a window can be up while the web
// documents arrive. The result is taken once, by the thread that owns the load.
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"

class ConfigLoad {
 public:
  // Called on the worker once the load has ended, well or not.
  using Finished = std::function<void()>;

  // Starts ConfigDocument::load of the document to the depth.
  ConfigLoad(nlohmann::json document, int depth, Finished finished = {});
  // Stops a load still running (its transfer ends at once) and waits for the worker: what the
  // worker's std::jthread does when it goes.
  ~ConfigLoad() = default;
  ConfigLoad(const ConfigLoad&) = delete;
  ConfigLoad& operator=(const ConfigLoad&) = delete;

  bool finished() const { return m_finished.load(std::memory_order_acquire); }
  void wait() const { m_finished.wait(false, std::memory_order_acquire); }
  // Waits for the end, then returns the loaded document or raises what the load raised. Once.
  ConfigDocument take();

 private:
  std::optional<ConfigDocument> m_result;
  std::exception_ptr m_failure;
  std::atomic<bool> m_finished{false};
  // Last: the worker starts once everything it writes exists.
  std::jthread m_worker;
};
