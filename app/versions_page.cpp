// The firmware version page: what was found, what will be installed, and the status judging it.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/popup_list.hpp"
#include "app/wx_text.hpp"
#include "config/catalogue.hpp"
#include "config/diagnostics.hpp"
#include "config/json_utils.hpp"
#include "config/url.hpp"

namespace {

using nlohmann::json;

constexpr const char* unknown_text = "UNKNOWN";
constexpr const char* not_available_text = "Not available";
constexpr const char* latest_suffix = " (latest)";
constexpr const char* pane_collapsed_label = "Show update details ({} files)";
constexpr const char* pane_expanded_label = "Hide update details";
constexpr const char* choose_version_text = "Choose the target version:";
constexpr const char* tool_caption = "Korvex Updater";
constexpr const char* version_component = "fpga";

namespace status {
constexpr const char* no_firmware = "\u274C\uFE0F No firmware available";
constexpr const char* blank_device = "\u26A0\uFE0F Firmware will be installed on an unknown/blank device";
constexpr const char* incompatible = "\u26A0\uFE0F Firmware is incompatible with detected device";
constexpr const char* latest = "\u2139\uFE0F Latest firmware will be installed";
constexpr const char* newer = "\u2139\uFE0F A newer firmware will be installed";
constexpr const char* downgrade = "\u26A0\uFE0F Downgrading: An older version will be installed";
constexpr const char* latest_installed = "\u2705\uFE0F Latest firmware already installed";
constexpr const char* selected_installed = "\u2705\uFE0F Selected firmware already installed";
}  // namespace status

constexpr const char* file_entry_lacks_text = "A file entry of component \"{}\" has no \"{}\"";

std::string newest_version(const json& firmware) {
  if (!firmware.is_object() || firmware.empty()) return {};
  return sorted_versions(firmware).front();
}

const json& required_member(const json& entry, const std::string& component, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end()) throw std::runtime_error(fmt::format(fmt::runtime(file_entry_lacks_text), component, name));
  return *found;
}

// The status of a selected version: installed_cmp is compare_versions(installed, selected).
const char* status_of(bool blank_device, bool incompatible, int installed_cmp, bool is_latest) {
  if (blank_device) return status::blank_device;
  if (incompatible) return status::incompatible;
  if (installed_cmp < 0) return is_latest ? status::latest : status::newer;
  if (installed_cmp > 0) return status::downgrade;
  return is_latest ? status::latest_installed : status::selected_installed;
}

}  // namespace

void App::refresh_versions_page() {
  diagnostics::write_json(m_device);
  const std::string installed = json_utils::to<std::string>(m_device[version_component]["fw"]);
  const std::string model = json_utils::to<std::string>(m_device["model"]);
  m_current_version_text->SetLabel(to_wx(installed.empty() ? unknown_text : installed));
  m_model_text->SetLabel(to_wx(model.empty() ? unknown_text : model));
  if (!m_selected_version.empty()) m_device["install"] = m_firmware[m_selected_version];

  m_details_list->DeleteAllItems();
  for (const auto& [component, entries] : m_device["install"]["components"].items()) {
    for (const json& entry : entries) {
      const json& file = required_member(entry, component, "file");
      diagnostics::write_json(file);
      wxVector<wxVariant> row;
      row.push_back(wxVariant(true));
      row.push_back(wxVariant(to_wx(json_utils::to<std::string>(required_member(entry, component, "description")))));
      row.push_back(wxVariant(to_wx(json_utils::to<std::string>(m_device[component]["fw"]))));
      row.push_back(wxVariant(to_wx(json_utils::to<std::string>(required_member(entry, component, "version")))));
      row.push_back(wxVariant(to_wx(url_file_name(json_utils::to<std::string>(file)))));
      m_details_list->AppendItem(row);
    }
  }

  const std::string latest = newest_version(m_firmware);
  const bool is_latest = m_selected_version == latest;
  if (m_selected_version.empty()) {
    m_status_text->SetLabel(to_wx(status::no_firmware));
    m_new_version_text->SetLabel(not_available_text);
    enable_button(m_wizard, wxID_FORWARD, false);
  } else {
    const bool blank = json_utils::to<std::string>(m_detected_device["model"]).empty();
    const int cmp = compare_versions(installed, m_selected_version);
    m_status_text->SetLabel(to_wx(status_of(blank, m_incompatible, cmp, is_latest)));
    m_new_version_text->SetLabel(to_wx(is_latest ? m_selected_version + latest_suffix : m_selected_version));
    enable_button(m_wizard, wxID_FORWARD, true);
  }

  m_details_pane->SetLabel(m_details_pane->IsCollapsed()
                               ? to_wx(fmt::format(fmt::runtime(pane_collapsed_label), m_details_list->GetItemCount()))
                               : wxString(pane_expanded_label));
  m_details_pane->GetPane()->Layout();
  if (wxWindow* page = find_page("versions")) page->Layout();
  diagnostics::write_json(m_device);
}

void App::on_choose_version(wxCommandEvent&) {
  wxArrayString choices;
  if (m_firmware.is_object()) {
    for (const std::string& version : sorted_versions(m_firmware)) choices.Add(to_wx(version));
  }
  wxSingleChoiceDialog dialog(m_wizard, choose_version_text, tool_caption, choices, nullptr, wxCHOICEDLG_STYLE);
  if (!choices.empty()) dialog.SetSelection(0);
  if (dialog.ShowModal() == wxID_OK && dialog.GetSelection() != wxNOT_FOUND) {
    m_selected_version = choices[dialog.GetSelection()].utf8_string();
  }
  refresh_versions_page();
}

void App::on_override_model(wxCommandEvent&) {
  PopupList::ItemTable items;
  {
    wxBusyCursor busy;
    std::vector<std::string> models;
    if (const json& devices = m_config.devices(); devices.is_object()) {
      for (const auto& [model, entry] : devices.items()) models.push_back(model);
    }
    // Reading a model's constraints may resolve its catalogue entry, so the names are taken first.
    {
      for (const std::string& model : models) {
        PopupList::Fields& fields = items[model];
        for (const std::string& key : hw_constraint_keys(m_config, model)) {
          const bool own_model = m_device.is_object() && m_device.value("model", json()) == model;
          if (own_model && m_device.contains(key) && m_device[key].is_object() && m_device[key].contains("hw")) {
            fields[key] = json_utils::to<std::string>(m_device[key]["hw"]);
          }
          fields.try_emplace(key);
        }
      }
    }
  }

  PopupList popup(m_wizard, items, m_device["model"].get<std::string>());
  if (popup.ShowModal() != wxID_OK) return;

  const std::string selected = popup.selected_item();
  m_incompatible = false;
  m_device["model"] = selected;
  if (m_device["model"] != m_detected_device["model"]) m_incompatible = true;
  for (const auto& [key, hw] : items[selected]) {
    m_device[key]["hw"] = hw;
    if (m_device[key]["hw"] != m_detected_device[key]["hw"]) m_incompatible = true;
  }
  connect_device(m_device);
  m_selected_version = newest_version(m_firmware);
  refresh_versions_page();
}
