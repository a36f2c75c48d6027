// What web documents put in front of the user: texts that are not ASCII, links in HTML pages, and
// page lists the wizard could never walk to their end.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <wx/html/htmlwin.h>
#include <wx/wizard.h>

#include "tests/app/wx_harness.hpp"

namespace app_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

wxHtmlWindow* html_window_of(wxWindow* page) {
  for (wxWindow* child : page->GetChildren()) {
    if (auto* html = dynamic_cast<wxHtmlWindow*>(child)) return html;
  }
  return nullptr;
}

class WebText : public WizardTest {};

TEST_F(WebText, NonAsciiToolnameAndTitlesReachTheWindowWhole) {
  const std::string name = "Korvex Übersetzer ✓";
  make_app({{"toolname", name}});
  EXPECT_EQ(wizard->GetTitle().utf8_string(), name);

  app->build_pages(json::array({html_entry("größe", "<p>Schritt für Schritt ✓</p>")}));
  wxWizardPage* page = app->pages().at("größe");
  bool title_found = false;
  for (wxWindow* child : page->GetChildren()) title_found |= child->GetLabel().utf8_string() == "Title of größe";
  EXPECT_TRUE(title_found);
  ASSERT_NE(html_window_of(page), nullptr);
  EXPECT_EQ(html_window_of(page)->ToText().Trim().Trim(false).utf8_string(), "Schritt für Schritt ✓");
}

// Links: only the web opens, and in the user's browser (here a stand-in for xdg-open that writes
// down what it was asked to open); nothing is ever shown inside the wizard.
class HtmlLinks : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    m_bin = fs::temp_directory_path() / ("korvex-browser-" + std::to_string(getpid()));
    fs::create_directories(m_bin);
    m_opened = m_bin / "opened";
    std::ofstream(m_bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << m_opened.string() << "'\n";
    fs::permissions(m_bin / "xdg-open", fs::perms::owner_all);
    m_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (m_bin.string() + ":" + m_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", m_path.c_str(), 1);
    fs::remove_all(m_bin);
    WizardTest::TearDown();
  }

  // What the stand-in browser was asked to open, once it has had a moment to run.
  std::string opened(bool expect_something) {
    for (int i = 0; i < 50 && expect_something && !fs::exists(m_opened); ++i) {
      wxYield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream in(m_opened);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path m_bin;
  fs::path m_opened;
  std::string m_path;
};

TEST_F(HtmlLinks, LocalAndOtherLinksAreIgnoredAndWebLinksOpenInTheBrowser) {
  make_app(json::object());
  app->build_pages(json::array({html_entry("page", "<p>Before <a href='file:///etc/passwd'>local</a></p>")}));
  wxHtmlWindow* html = html_window_of(app->pages().at("page"));
  ASSERT_NE(html, nullptr);
  const wxString before = html->ToText();

  for (const char* ignored : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "ftp://host/x", "#top"}) {
    html->OnLinkClicked(wxHtmlLinkInfo(ignored));
    EXPECT_EQ(html->ToText(), before) << ignored;
  }
  EXPECT_EQ(opened(false), "");

  html->OnLinkClicked(wxHtmlLinkInfo("HTTPS://downloads.example/help.html"));
  EXPECT_EQ(opened(true), "HTTPS://downloads.example/help.html\n");
  EXPECT_EQ(html->ToText(), before);
}

// The window asks its page before it loads an image, a style sheet or a frame: only web (and
// embedded data) resources are loaded, never a local file.
TEST_F(HtmlLinks, PageLoadsResourcesOnlyFromTheWeb) {
  make_app(json::object());
  app->build_pages(json::array({html_entry("page", "<p>Text</p>")}));
  wxHtmlWindow* html = html_window_of(app->pages().at("page"));
  ASSERT_NE(html, nullptr);
  for (const char* blocked : {"file:///etc/hostname", "/etc/hostname", "img/logo.png", "http://h/a#file:/etc/hostname",
                              "memory:x.png", "ftp://host/logo.png"}) {
    EXPECT_EQ(html->OnOpeningURL(wxHTML_URL_IMAGE, blocked, nullptr), wxHTML_BLOCK) << blocked;
  }
  for (const char* allowed : {"https://downloads.example/logo.png", "http://downloads.example/style.css"}) {
    EXPECT_EQ(html->OnOpeningURL(wxHTML_URL_IMAGE, allowed, nullptr), wxHTML_OPEN) << allowed;
  }
}

struct BadListCase {
  std::string name;
  json device_pages;
  std::string error;
};

void PrintTo(const BadListCase& c, std::ostream* out) { *out << c.name; }

class BadPageList : public WizardTest, public ::testing::WithParamInterface<BadListCase> {};

TEST_P(BadPageList, IsRefusedBeforeAnyPageIsMadeOrRelinked) {
  make_app(offline_document());
  app->build_pages(app->config().document()["pages"]);
  const App::PageMap before = app->pages();
  wxWizardPage* versions_next = before.at("versions")->GetNext();

  try {
    app->build_pages(GetParam().device_pages);
    FAIL() << "the list was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind(GetParam().error, 0), 0u) << error.what();
  }
  EXPECT_EQ(app->pages(), before);
  EXPECT_EQ(before.at("greeting")->GetNext(), before.at("versions"));
  EXPECT_EQ(before.at("versions")->GetNext(), versions_next);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, BadPageList,
    ::testing::Values(
        BadListCase{"SameIdTwice", json::array({html_entry("a", "x"), html_entry("a", "y")}),
                    "The page id \"a\" appears twice in one page list"},
        BadListCase{"GreetingAgainAtTheEnd",
                    json::array({{{"id", "greeting"}}, {{"id", "versions"}}, {{"id", "greeting"}}}),
                    "The page id \"greeting\" appears twice in one page list"},
        BadListCase{"LoopThroughKeptLinks", json::array({{{"id", "programming"}}, {{"id", "greeting"}}}),
                    "The page list leads from the page \""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace app_test
