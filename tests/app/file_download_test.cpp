// The download step behind the versions page: the rows the user ticked are fetched into the user's
// download cache under one modal progress dialog, whose Cancel stops a transfer. The cache and
// digest rules themselves are tests/update's.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/progdlg.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include "config/download.hpp"
#include "config/transfer.hpp"
#include "tests/app/wx_harness.hpp"
#include "tests/support/http_server.hpp"
#include "update/download_cache.hpp"

namespace app_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string firmware_text = "firmware image of the main controller\n";
const std::string other_text = "another image\n";

class FileDownload : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    root = fs::temp_directory_path() / ("korvex-download-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "www" / "fw");
    fs::create_directories(root / "tmp");
    write(root / "www" / "fw" / "main.bin", firmware_text);
    write(root / "www" / "fw" / "other.bin", other_text);
    main_md5 = md5_of_file(root / "www" / "fw" / "main.bin");
    other_md5 = md5_of_file(root / "www" / "fw" / "other.bin");
    server = std::make_unique<test_support::HttpServer>(root / "www");
    saved_cache_home = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    setenv("XDG_CACHE_HOME", (root / "tmp").c_str(), 1);
    make_app(offline_document());
    app->build_pages(app->config().document()["pages"]);
    for (wxWindow* window : all_windows(app->find_page("versions"))) {
      if (auto* found = dynamic_cast<wxDataViewListCtrl*>(window)) list = found;
    }
    ASSERT_NE(list, nullptr);
  }

  void TearDown() override {
    if (saved_cache_home.empty()) unsetenv("XDG_CACHE_HOME"); else setenv("XDG_CACHE_HOME", saved_cache_home.c_str(), 1);
    server.reset();
    WizardTest::TearDown();
    fs::remove_all(root);
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::vector<wxWindow*> all_windows(wxWindow* top) {
    std::vector<wxWindow*> found;
    for (wxWindow* child : top->GetChildren()) {
      found.push_back(child);
      for (wxWindow* inner : all_windows(child)) found.push_back(inner);
    }
    return found;
  }

  // The device's package with these files as component "main", one list row per file.
  void offer(const std::vector<json>& files, const std::vector<bool>& ticked) {
    app->device() = {{"model", "DX-200"}, {"install", {{"version", "1.3.0"}, {"components", {{"main", files}}}}}};
    list->DeleteAllItems();
    for (bool tick : ticked) {
      wxVector<wxVariant> row;
      row.push_back(wxVariant(tick));
      for (unsigned column = 1; column < list->GetColumnCount(); ++column) row.push_back(wxVariant(wxString("x")));
      list->AppendItem(row);
    }
  }

  json entry(const std::string& url, const std::string& md5) const {
    return {{"file", url}, {"md5", md5}, {"connection", "uart-cli"}};
  }
  const json& file(std::size_t index) const { return app->device()["install"]["components"]["main"][index]; }
  fs::path cached(const std::string& path) const {
    return root / "tmp" / "korvex-updater" / cache_file_name(server->url("/" + path));
  }

  fs::path root;
  std::string saved_cache_home;
  std::string main_md5;
  std::string other_md5;
  std::unique_ptr<test_support::HttpServer> server;
  wxDataViewListCtrl* list = nullptr;
};

TEST_F(FileDownload, UntickedRowIsLeftOutAndTheTickedOneLandsInTheUsersCache) {
  offer({entry(server->url("/fw/main.bin"), main_md5), entry(server->url("/fw/other.bin"), other_md5)}, {true, false});
  EXPECT_EQ(app->download_selected_files(), 1u);
  EXPECT_EQ(file(0)["local_path"], cached("fw/main.bin").string());
  EXPECT_EQ(file(1)["update"], false);
  EXPECT_EQ(server->request_count("/fw/other.bin"), 0);
}

TEST_F(FileDownload, CancelInTheProgressDialogStopsTheTransfer) {
  server->misbehave("/fw/main.bin", test_support::HttpServer::Misbehaviour::drip);
  offer({entry(server->url("/fw/main.bin"), main_md5)}, {true});
  // Presses the progress dialog's Cancel once it is up.
  wxTimer presser;
  presser.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows) {
      if (auto* dialog = dynamic_cast<wxGenericProgressDialog*>(top)) {
        auto* cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
        if (cancel == nullptr) continue;
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(cancel);
        cancel->GetEventHandler()->ProcessEvent(click);
        presser.Stop();
      }
    }
  });
  presser.Start(200);
  try {
    app->download_selected_files();
    ADD_FAILURE() << "no error";
  } catch (const TransferCancelled& error) {
    EXPECT_STREQ(error.what(), "Download cancelled");
  }
  EXPECT_FALSE(file(0).contains("local_path"));
}

TEST_F(FileDownload, OneModalDialogStaysThroughEveryFileAndTheWizardDoesNotAct) {
  server->misbehave("/fw/main.bin", test_support::HttpServer::Misbehaviour::slow);
  server->misbehave("/fw/other.bin", test_support::HttpServer::Misbehaviour::slow);
  offer({entry(server->url("/fw/main.bin"), main_md5), entry(server->url("/fw/other.bin"), other_md5)}, {true, true});
  const json before = app->device();
  // What the user would meet at each moment of the download: the dialog, its text, and whether
  // the wizard's Next and "Choose version..." could take a click.
  struct Sample {
    wxGenericProgressDialog* dialog;
    std::string message;
    bool wizard_acts;
  };
  std::vector<Sample> samples;
  wxButton* choose = nullptr;
  for (wxWindow* window : all_windows(app->find_page("versions"))) {
    if (auto* button = dynamic_cast<wxButton*>(window); button && button->GetLabel() == "Choose version...") choose = button;
  }
  ASSERT_NE(choose, nullptr);
  // The wizard on screen, as when the user leaves the versions page.
  wizard->ShowPage(app->find_page("versions"));
  wizard->Show();
  wxTimer watcher;
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxGenericProgressDialog*>(top);
      if (dialog == nullptr || !dialog->IsShown()) continue;
      std::string message;
      for (wxWindow* child : all_windows(dialog)) {
        const std::string text = child->GetLabel().utf8_string();
        if (text.starts_with("File ")) message = text;
      }
      wxWindow* next = wizard->FindWindow(wxID_FORWARD);
      const bool acts = wizard->IsEnabled() && next != nullptr && next->IsEnabled() && choose->IsEnabled();
      samples.push_back({dialog, message, acts});
    }
  });
  watcher.Start(50);
  EXPECT_EQ(app->download_selected_files(), 2u);
  watcher.Stop();

  ASSERT_FALSE(samples.empty());
  bool first_seen = false;
  bool second_seen = false;
  for (const Sample& sample : samples) {
    EXPECT_EQ(sample.dialog, samples.front().dialog) << "one dialog for the whole step";
    EXPECT_FALSE(sample.wizard_acts) << sample.message;
    first_seen = first_seen || sample.message.starts_with("File 1 of 2: main.bin");
    second_seen = second_seen || sample.message.starts_with("File 2 of 2: other.bin");
  }
  EXPECT_TRUE(first_seen);
  EXPECT_TRUE(second_seen) << "the dialog was still up for the second file";
  EXPECT_EQ(file(0)["local_path"], cached("fw/main.bin").string());
  EXPECT_EQ(file(1)["local_path"], cached("fw/other.bin").string());
  EXPECT_EQ(app->device()["install"]["version"], before["install"]["version"]);
  EXPECT_TRUE(wizard->IsEnabled()) << "the wizard acts again once the step is over";
}

}  // namespace
}  // namespace app_test
