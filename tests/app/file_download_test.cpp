// The download step behind the versions page: the rows the user ticked are fetched into the cache
// under the temporary directory, and the progress dialog's Cancel stops a transfer. The cache and
// digest rules themselves are tests/update/firmware_fetch_test.cpp's.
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

namespace app_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string firmware_text = "firmware image of the main controller\n";
const std::string other_text = "another image\n";

// Each test gets its own directory tree, local server and app: offer() fills the device document
// and the list on the versions page, download_selected_files() works from both, and the test reads
// the results back through file() and the disk.
class FileDownload : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    // The process id keeps parallel test processes apart; tests within one process share the path,
    // so leftovers are removed first.
    root = fs::temp_directory_path() / ("korvex-download-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "www" / "fw");
    fs::create_directories(root / "tmp");
    write(root / "www" / "fw" / "main.bin", firmware_text);
    write(root / "www" / "fw" / "other.bin", other_text);
    main_md5 = md5_of_file(root / "www" / "fw" / "main.bin");
    other_md5 = md5_of_file(root / "www" / "fw" / "other.bin");
    server = std::make_unique<test_support::HttpServer>(root / "www");
    // Copied into a string because setenv may invalidate the pointer from getenv. An unset TMPDIR
    // is stored as empty, so TearDown unsets it again.
    saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    make_app(offline_document());
    app->build_pages(app->config().document()["pages"]);
    for (wxWindow* window : all_windows(app->find_page("versions"))) {
      if (auto* found = dynamic_cast<wxDataViewListCtrl*>(window)) list = found;
    }
    ASSERT_NE(list, nullptr);
  }

  void TearDown() override {
    if (saved_tmpdir.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    // The server goes before the directory it serves from is deleted.
    server.reset();
    WizardTest::TearDown();
    fs::remove_all(root);
  }

  // Binary mode keeps the bytes on disk exactly as given.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Walks depth first, each child before its own descendants; top itself is not in the result.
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
    // Row i stands for files[i], so both vectors need the same length and order. Only the first
    // column carries the tick; the others hold filler text.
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
  // Refers into the app's live document, so it shows what the download wrote there; index must be
  // below the number of files offered.
  const json& file(std::size_t index) const { return app->device()["install"]["components"]["main"][index]; }
  // The path has no leading slash, since joining an absolute path would discard root:
  // "fw/main.bin" becomes root/tmp/fw/main.bin.
  fs::path cached(const std::string& path) const { return root / "tmp" / path; }

  fs::path root;
  std::string saved_tmpdir;
  std::string main_md5;
  std::string other_md5;
  std::unique_ptr<test_support::HttpServer> server;
  wxDataViewListCtrl* list = nullptr;
};

TEST_F(FileDownload, UntickedRowIsLeftOutAndTheTickedOneLandsUnderTheTemporaryDirectory) {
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
  // The download call below blocks this test, so the press must come from a timer event handled
  // during that call. Ticks that find no dialog do nothing, and the next one tries again 200 ms
  // later.
  presser.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    for (wxWindow* top : wxTopLevelWindows) {
      if (auto* dialog = dynamic_cast<wxGenericProgressDialog*>(top)) {
        auto* cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
        if (cancel == nullptr) continue;
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(cancel);
        cancel->GetEventHandler()->ProcessEvent(click);
        // One press is enough; further ticks would click again while the dialog closes.
        presser.Stop();
      }
    }
  });
  presser.Start(200);
  try {
    app->download_selected_files();
    // Reached only if the download returns normally; ADD_FAILURE records that without throwing, so
    // the check after the catch still runs.
    ADD_FAILURE() << "no error";
  } catch (const TransferCancelled& error) {
    EXPECT_STREQ(error.what(), "Download cancelled");
  }
  EXPECT_FALSE(file(0).contains("local_path"));
}

}  // namespace
}  // namespace app_test
