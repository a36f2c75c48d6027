// The versions page after a search: labels and status for an installed against a selected version,
// the two buttons (another version, another model or hardware) and the file list in its pane.
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "app/popup_list.hpp"
#include "sim/sim.hpp"
#include "tests/app/search_wizard.hpp"

namespace app_test {
namespace {

using nlohmann::json;

void plug_board(const json& identity) {
  sim::load_scenario({{"timing", false}, {"chips", json::array({board_chip(4, identity)})}});
}

class VersionsPage : public SearchWizard {
 protected:
  // One board on USB, the KX-100 firmware set in the catalogue.
  void prepare(const json& identity, const std::vector<std::string>& versions) {
    plug_board(identity);
    start(catalogue(firmware_set(versions)));
  }

  void choose_version(BoxRecorder& dialogs, const std::string& version) {
    dialogs.choose = [version](const ShownChoice&) { return std::optional<std::string>(version); };
    click(button("Choose version..."));
  }

  // Presses "Override model...", picks the model in the popup list, fills the fields (by name) and
  // presses OK; returns what the list showed selected and the fields when it opened.
  struct PopupSeen {
    std::string selected;
    std::vector<std::string> fields;
    std::string title;
    std::string explanation;
  };
  PopupSeen override_model(BoxRecorder& dialogs, const std::string& model, const PopupList::Fields& fields) {
    PopupSeen seen;
    dialogs.on_dialog = [&](wxDialog* dialog) {
      auto* popup = dynamic_cast<PopupList*>(dialog);
      ASSERT_NE(popup, nullptr);
      seen.selected = popup->selected_item();
      seen.title = popup->GetTitle().utf8_string();
      for (wxWindow* line : named(popup, "explanation")) seen.explanation = label(line);
      for (wxWindow* text : named(popup, "text")) seen.fields.push_back(static_cast<wxTextCtrl*>(text)->GetValue().utf8_string());
      popup->CallAfter([popup, model, fields] {
        auto* list = static_cast<wxListBox*>(named(popup, "listBox").at(0));
        list->SetStringSelection(wxString::FromUTF8(model));
        wxCommandEvent selected(wxEVT_LISTBOX, list->GetId());
        selected.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(selected);
        const auto labels = named(popup, "staticText");
        const auto texts = named(popup, "text");
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const auto value = fields.find(label(labels.at(i)));
          if (value != fields.end()) static_cast<wxTextCtrl*>(texts[i])->SetValue(wxString::FromUTF8(value->second));
        }
        click(popup->FindWindow(wxID_OK));
      });
    };
    click(button("Override model..."));
    dialogs.on_dialog = {};
    return seen;
  }
};

struct StatusCase {
  std::string name;
  json installed;  // FPGA version the board reports; null for none
  std::vector<std::string> versions;
  std::optional<std::string> chosen;  // picked with "Choose version..."
  std::string current_label;
  std::string new_label;
  std::string status;
  std::string screenshot = {};  // saved under this name when given
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusTable : public VersionsPage, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, JudgesTheSelectedAgainstTheInstalledVersion) {
  const StatusCase& c = GetParam();
  BoxRecorder dialogs;
  prepare(board_identity("KX-100", "3", c.installed), c.versions);
  run([&] {
    next();
    if (c.chosen) choose_version(dialogs, *c.chosen);
    if (!c.screenshot.empty()) save_screenshot(wizard, c.screenshot);
  });

  EXPECT_EQ(model_label(), "KX-100");
  EXPECT_EQ(current_version_label(), c.current_label);
  EXPECT_EQ(new_version_label(), c.new_label);
  EXPECT_EQ(status_label(), c.status);
  EXPECT_TRUE(next_enabled());
  if (c.chosen) {
    ASSERT_EQ(dialogs.choices.size(), 1u);
    EXPECT_EQ(dialogs.choices[0].message, "Choose the target version:");
    EXPECT_EQ(dialogs.choices[0].caption, "Korvex Updater");
    EXPECT_EQ(dialogs.choices[0].items, c.versions) << "newest first";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, StatusTable,
    // The whole decision table is tests/update/version_status_test.cpp's; here the page shows a
    // judgement after the search and after "Choose version...".
    ::testing::Values(
        StatusCase{"NewestIsNewerThanInstalled", "1.2.0", {"1.3.0", "1.2.0"}, {}, "1.2.0", "1.3.0 (latest)",
                   status_text::latest, "versions-newer"},
        StatusCase{"ChosenOlderIsTheInstalledOne", "1.2.0", {"1.3.0", "1.2.0"}, "1.2.0", "1.2.0", "1.2.0",
                   status_text::selected_installed, "versions-installed"},
        StatusCase{"DowngradeWarns", "1.3.0", {"1.3.0", "1.2.0"}, "1.2.0", "1.3.0", "1.2.0", status_text::downgrade,
                   "versions-downgrade"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VersionsPage, BlankBoardOverriddenToAModelWithFirmwareIsBlankForEveryVersion) {
  BoxRecorder dialogs;
  std::vector<std::string> seen;
  PopupSeen popup;
  prepare(nullptr, {"1.3.0", "1.2.0"});
  run([&] {
    next();
    seen = {model_label(), current_version_label(), new_version_label(), status_label(), next_enabled() ? "next" : "no next"};
    popup = override_model(dialogs, "KX-100", {{"fpga", "3"}});
    seen.insert(seen.end(), {model_label(), new_version_label(), status_label(), next_enabled() ? "next" : "no next"});
    choose_version(dialogs, "1.2.0");
    seen.insert(seen.end(), {new_version_label(), status_label()});
  });

  EXPECT_EQ(seen, (std::vector<std::string>{"UNKNOWN", "UNKNOWN", "Not available", status_text::no_firmware, "no next",
                                            "KX-100", "1.3.0 (latest)", status_text::blank_device, "next",
                                            "1.2.0", status_text::blank_device}));
  // The blank board matches no model: the first one is offered, with its empty hardware field.
  EXPECT_EQ(popup.selected, "KX-100");
  EXPECT_EQ(popup.fields, std::vector<std::string>{""});
  EXPECT_TRUE(dialogs.boxes.empty());
  EXPECT_EQ(app->device()["fpga"]["hw"], "3");
}

TEST_F(VersionsPage, DetectedModelWithOtherHardwareIsIncompatible) {
  BoxRecorder dialogs;
  PopupSeen popup;
  prepare(board_identity("KX-100", "3", "1.2.0"), {"1.3.0"});
  run([&] {
    next();
    popup = override_model(dialogs, "KX-100", {{"fpga", "4"}});
  });

  EXPECT_EQ(popup.selected, "KX-100");
  EXPECT_EQ(popup.fields, std::vector<std::string>{"3"}) << "the detected hardware is offered";
  EXPECT_EQ(popup.title, "Override model");
  EXPECT_NE(popup.explanation.find("firmware offered follows this choice"), std::string::npos) << popup.explanation;
  EXPECT_EQ(status_label(), status_text::incompatible);
  EXPECT_EQ(new_version_label(), "1.3.0 (latest)");
}

// An update that reached the FPGA but not the controller: the board reports the FPGA at the
// package's version and the controller older, so the package is still due.
TEST_F(VersionsPage, PartlyUpdatedBoardIsNotCurrent) {
  json identity = board_identity("KX-100", "3", "1.3.0");
  identity["main"] = {{"hw", "1"}, {"fw", "1.2.0"}};
  prepare(identity, {"1.3.0"});
  run([&] { next(); });
  EXPECT_EQ(current_version_label(), "1.3.0");
  EXPECT_EQ(status_label(), status_text::latest);
  EXPECT_TRUE(next_enabled());
}

// The catalogue server was down at start-up: the page names the host and the reason, and "Try
// again" finds the firmware once the server is back.
TEST_F(VersionsPage, CatalogueServerDownIsNamedAndTryAgainFindsTheFirmware) {
  BoxRecorder dialogs;
  plug_board(board_identity("KX-100", "3", "1.2.0"));
  const json served = catalogue(firmware_set({"1.3.0"}));
  start(served, [&](json&) { std::filesystem::remove(root / "updater.json"); });
  std::vector<std::string> seen;
  bool retry_shown = false;
  run([&] {
    next();
    seen = {status_label(), new_version_label(), next_enabled() ? "next" : "no next"};
    wxButton* retry = button("Try again");
    retry_shown = retry != nullptr && retry->IsShown();
    if (retry_shown) {
      save_screenshot(wizard, "versions-catalogue-failed");
      std::ofstream(root / "updater.json") << served.dump();
      click(retry);
      seen.insert(seen.end(), {status_label(), new_version_label(), next_enabled() ? "next" : "no next"});
      seen.push_back(button("Try again")->IsShown() ? "retry shown" : "retry hidden");
    }
  });
  EXPECT_TRUE(retry_shown);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "\u274C\uFE0F The firmware list could not be loaded from 127.0.0.1: "
                      "the server answered with status 404",
                      "Not available", "no next", status_text::latest, "1.3.0 (latest)", "next", "retry hidden"}));
  for (const ShownBox& box : dialogs.boxes) ADD_FAILURE() << box.message;
}

// Return goes forward: Next is the default button on each page, and Tab reaches it right after the
// page's own controls. (The focus itself needs an active window, which a display without a window
// manager does not give; end_to_end_test.cpp presses Return on both pages of the real program.)
TEST_F(VersionsPage, NextIsTheDefaultAndFocusedButtonOnEveryPage) {
  prepare(board_identity("KX-100", "3", "1.2.0"), {"1.3.0"});
  std::vector<std::string> seen;
  const auto look = [&] {
    wxWindow* next_button = wizard->FindWindow(wxID_FORWARD);
    wxWindow* page = wizard->GetCurrentPage();
    seen.push_back(current_page() + (wizard->GetDefaultItem() == next_button ? " default" : " not default") +
                   (page->GetNextSibling() == next_button ? " after page" : " not after page"));
  };
  run([&] {
    look();
    next();
    look();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"greeting default after page", "versions default after page"}));
}

TEST_F(VersionsPage, ModelWithoutFirmwareHasNothingToInstallAndNextIsOff) {
  BoxRecorder dialogs;
  prepare(board_identity("KX-100", "3", "1.2.0"), {"1.3.0"});
  run([&] {
    next();
    override_model(dialogs, "KX-300", {});
  });

  EXPECT_EQ(model_label(), "KX-300");
  EXPECT_EQ(new_version_label(), "Not available");
  EXPECT_EQ(status_label(), status_text::no_firmware);
  EXPECT_FALSE(next_enabled());
}

TEST_F(VersionsPage, PaneLabelCountsTheFilesAndEveryRefreshTicksAllRows) {
  BoxRecorder dialogs;
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> rows_after_expand;
  const auto toggle_pane = [&](bool collapse) {
    details_pane()->Collapse(collapse);
    wxCollapsiblePaneEvent event(details_pane(), details_pane()->GetId(), collapse);
    details_pane()->GetEventHandler()->ProcessEvent(event);
  };
  prepare(board_identity("KX-100", "3", "1.2.0"), {"1.3.0"});
  run([&] {
    next();
    labels.push_back(pane_label());
    details_list()->SetToggleValue(false, 1, 0);
    toggle_pane(false);
    labels.push_back(pane_label());
    rows_after_expand = detail_rows();
    details_list()->SetToggleValue(false, 2, 0);
    toggle_pane(true);
    labels.push_back(pane_label());
  });

  EXPECT_EQ(labels, (std::vector<std::string>{"Show update details (3 files)", "Hide update details",
                                              "Show update details (3 files)"}));
  // Components in ascending key order, files in their array order.
  EXPECT_EQ(rows_after_expand, (std::vector<std::vector<std::string>>{
                                   {"[x]", "FPGA image", "1.2.0", "1.3.0", "fpga-1.3.0.bin"},
                                   {"[x]", "Controller", "", "1.3.0", "main-1.3.0.bin"},
                                   {"[x]", "Controller boot loader", "", "1.3.0", "boot-1.3.0.bin"}}));
  for (const auto& row : detail_rows()) EXPECT_EQ(row[0], "[x]");
}

}  // namespace
}  // namespace app_test
