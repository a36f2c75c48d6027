#pragma once
// The device being updated, from the search to the choice of its firmware: runs the discovery
// methods of "autoconnect", connects the chosen record (its connections completed from the
// catalogue and the unchecked ones probed), and keeps the record, its firmware set, the version
// selected for installation and the model override.
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"
#include "update/version_status.hpp"

// How the session reaches devices; tests give their own.
struct DeviceAccess {
  // Runs one "autoconnect" entry and returns its device collection (null: nothing found). Runs on
  // a worker thread and may write the variable table; ends early when a stop is requested.
  std::function<nlohmann::json(ConfigDocument&, VariableTable&, const nlohmann::json&, std::stop_token)> discover;
  // True when the description (variables substituted) reaches its device within the time-out;
  // false soon after a stop is requested (the user's Cancel).
  std::function<bool(const nlohmann::json&, int, std::stop_token)> probe;
};

// discover_devices and probe_connection of devices/.
DeviceAccess device_access();

// What choosing or connecting a record came to.
struct ConnectOutcome {
  // cancelled: the user stopped the checks (keep_going answered false); nothing was stored.
  enum class Result { connected, duplicate_connection, connection_failed, refused, cancelled };
  Result result = Result::connected;
  // The "id" of the connection whose probe failed.
  std::string failed_connection;
  // Why the device cannot be updated (Result::refused), as the user reads it.
  std::string refusal;
  // The "type" of the connection whose probe failed ("ftdi", "telnet", ...).
  std::string failed_connection_type;
  // Why its check could not run, when it raised an error (parameters it cannot read, ...).
  std::string failure_detail;

  bool connected() const { return result == Result::connected; }
};

// A discovery method that could not run during a search (no network interface to ask on, no
// access to the USB devices, parameters it cannot read): its "id" and "type" and the error's text.
struct SearchProblem {
  std::string method_id;
  std::string method_type;
  std::string error;
};

// Raised by a search the user cancelled, once its method has ended.
class SearchCancelled : public std::runtime_error {
 public:
  SearchCancelled();
};

// The hardware field of each constrained component of a model ("fpga" -> "3").
using ModelFields = std::map<std::string, std::string>;
// Every catalogue model with its fields, for the model override.
using ModelTable = std::map<std::string, ModelFields>;

class DeviceSession {
 public:
  // Probes get this long to reach their device.
  static constexpr int probe_timeout_ms = 1000;

  // Called on the calling thread while a discovery method runs on its worker: with the method's
  // "hint" at once, then again every interval until the method has ended. False asks the search
  // to stop: the method is asked to end, and the pass raises SearchCancelled once it has.
  struct SearchHooks {
    std::function<bool(const std::string& hint)> pulse = [](const std::string&) { return true; };
    std::chrono::milliseconds pulse_interval{50};
  };

  explicit DeviceSession(ConfigDocument& config, DeviceAccess access = device_access());
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  void set_access(DeviceAccess access) { m_access = std::move(access); }

  // A new search: forgets the network module of an earlier one ("$HOSTNAME", "$IP").
  void start_search();
  // One pass over the "autoconnect" methods, in order, each on one worker thread that is joined
  // before the next starts (also when a hook or the method throws; a hook's error is raised
  // here). A method that raises is written to standard error and kept in search_problems; the
  // others still run, and what they found is kept (a board on USB is found with the network off). Returns the merge of their
  // collections (null when nothing was found); raises SearchCancelled when a pulse asked to stop.
  nlohmann::json search_pass(const SearchHooks& hooks);
  // The methods of the last pass that could not run, in order.
  const std::vector<SearchProblem>& search_problems() const { return m_search_problems; }
  // The record the user chose: refused when two of its connections share an "id" (two devices of
  // one kind) or when its network module cannot be updated (one that answers only over IPv6);
  // otherwise "$HOSTNAME"/"$IP" name its own network module, an earlier override no
  // longer counts, and the record is connected.
  ConnectOutcome choose(const nlohmann::json& record, const std::function<bool()>& keep_going = {});
  // Completes the record's connections from its model's catalogue entry (what discovery learnt
  // replaces the catalogue's members of the same "id"), probes those not "checked" with the
  // variables substituted (the stored record keeps the variables), and stores the record with
  // its compatible firmware. When a probe fails, or raises an error (the error's text is the
  // outcome's failure_detail), nothing is stored.
  // keep_going is asked before each probe; false ends the checks with Result::cancelled.
  ConnectOutcome connect(const nlohmann::json& record, const std::function<bool()>& keep_going = {});

  // The search page is left with the stored record: it becomes the detected device, and the newest
  // version of its firmware is selected.
  void accept_detected();
  // The wizard pages the device brings: its catalogue entry's "pages", else the document's.
  const nlohmann::json& page_list();

  // The versions of the firmware set, newest first.
  std::vector<std::string> versions() const;
  const std::string& selected_version() const { return m_selected_version; }
  void select_version(const std::string& version) { m_selected_version = version; }
  // Copies the selected package into the record as "install" and returns what the versions page
  // shows. The record goes to the diagnostics before and after.
  VersionsView refresh_versions();

  // Loads the configuration again when one of its includes failed and, when the device has a
  // model, brings the device to where a first search with the whole catalogue would have: the
  // "autoconnect" methods run again (a pass as search_pass, with its hooks; SearchCancelled when a
  // pulse asks to stop; a method's error goes to standard error and leaves the first search's
  // connections), the record they find for the device's model is taken as choose takes one
  // (its network module named by the variables; two connections of one kind or a module that
  // cannot be updated refuse it), and the device is connected again with that record's
  // connections (those of the first search when the model is not found again), completed from
  // the catalogue; the firmware set is taken anew, model and hardware stay as they stand, and the
  // newest version is selected. Nothing is done when no include had failed.
  ConnectOutcome retry_catalogue(const SearchHooks& hooks);
  ConnectOutcome retry_catalogue();

  // The catalogue's advice for a device of this model that stopped answering: the text of the
  // model entry's "recovery_hint", "" when it gives none.
  std::string recovery_hint();

  // Every catalogue model with the hardware fields its firmware is constrained by; the device's
  // own model carries its hardware texts, every other field is "". The models' entries are
  // resolved together, within the bounds of one resolution (at most 64 documents, one deadline).
  // keep_going is asked before every document and during every transfer, on the calling thread;
  // false raises TransferCancelled.
  ModelTable override_choices(const std::function<bool()>& keep_going = {});
  // Declares the device to be the model with that hardware: incompatible when either differs from
  // the detected device. Connects the changed record (an outcome that is not connected keeps the
  // former firmware set) and selects the newest version.
  ConnectOutcome override_model(const std::string& model, const ModelFields& hardware,
                                const std::function<bool()>& keep_going = {});

  ConfigDocument& config() { return m_config; }
  nlohmann::json& device() { return m_device; }
  const nlohmann::json& device() const { return m_device; }
  const nlohmann::json& detected_device() const { return m_detected_device; }
  const nlohmann::json& firmware() const { return m_firmware; }
  bool incompatible() const { return m_incompatible; }
  VariableTable& variables() { return m_variables; }
  const VariableTable& variables() const { return m_variables; }

 private:
  // choose's checks of a record; when it passes, the variables name its network module and it is
  // remembered as the record chosen.
  ConnectOutcome take_record(const nlohmann::json& record);
  nlohmann::json run_method(const nlohmann::json& entry, const SearchHooks& hooks);

  ConfigDocument& m_config;
  DeviceAccess m_access;
  nlohmann::json m_device;
  nlohmann::json m_detected_device;
  // The record as the user chose it after the search, with the connections discovery found.
  nlohmann::json m_chosen_record;
  nlohmann::json m_firmware;
  bool m_incompatible = false;
  std::string m_selected_version;
  VariableTable m_variables;
  std::vector<SearchProblem> m_search_problems;
};
