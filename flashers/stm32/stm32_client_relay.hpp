#pragma once
// The bootloader client's hooks for one run of the STM32 flasher: the client's console goes to the
// updater's standard output and its last error lines are kept for the error text; its progress
// becomes the flasher's reports; the cancel token (or a report handler that threw) is its cancel
// request. Everything happens on the thread that runs the client.
#include <cstdint>
#include <deque>
#include <exception>
#include <string>

#include "flashers/iflasher.hpp"
#include "flashers/stm32/bootloader/stm32_client.hpp"

class Stm32ClientRelay {
 public:
  Stm32ClientRelay(const IFlasher::ProgressCallback& report, const CancelToken& cancel);
  Stm32ClientRelay(const Stm32ClientRelay&) = delete;
  Stm32ClientRelay& operator=(const Stm32ClientRelay&) = delete;

  // Hooks that point at this relay; it must outlive the run.
  Stm32ClientHooks hooks();

  // Ends the run as the flasher does, from the client's result: true after a finished run, false
  // after a cancel (each with its final report); the report handler's exception if it threw; else
  // an IFlasher::Error naming the phase in which the client failed.
  bool finish(int client_result);

 private:
  static void on_console(void* context, Stm32ConsoleStream stream, const char* text);
  static void on_progress(void* context, const Stm32Progress* progress);
  static bool on_cancel(void* context);

  void keep_error_text(const char* text);
  std::string error_detail() const;
  void relay(const Stm32Progress& progress);

  const IFlasher::ProgressCallback& m_report;
  const CancelToken& m_cancel;
  IFlasher::State m_state = IFlasher::State::Initializing;  // of the last report
  IFlasher::State m_phase = IFlasher::State::Initializing;  // where the client is, for a failure
  int m_per_mille = 0;
  std::uint32_t m_done = 0;
  std::uint32_t m_total = 0;
  std::uint32_t m_written = 0;
  std::uint32_t m_verified = 0;
  std::deque<std::string> m_error_lines;
  std::string m_error_line;  // an error line still being printed
  std::exception_ptr m_report_error;
};
