/*
 * Loads a configuration on a worker thread, which leaves either a document or an exception for
 * take() to hand over.
 */
#include "config/config_load.hpp"

#include <stdexcept>
#include <utility>

namespace {

constexpr const char* taken_text = "The loaded configuration has been taken already";

}  // namespace

ConfigLoad::ConfigLoad(nlohmann::json document, int depth, Finished finished)
    : m_worker([this, document = std::move(document), depth, finished = std::move(finished)](std::stop_token stop) {
        try {
          ConfigDocument loaded;
          loaded.load(document, depth, [&stop] { return !stop.stop_requested(); });
          m_result = std::move(loaded);
        } catch (...) {
          m_failure = std::current_exception();
        }
        // Stored after the outcome is written: the release pairs with wait()'s acquire, making
        // m_result and m_failure visible.
        m_finished.store(true, std::memory_order_release);
        m_finished.notify_all();
        if (finished) finished();
      }) {}

ConfigDocument ConfigLoad::take() {
  wait();
  // Clearing the failure makes a second take() raise the logic_error below.
  if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
  if (!m_result) throw std::logic_error(taken_text);
  ConfigDocument document = std::move(*m_result);
  m_result.reset();
  return document;
}
