// App::build_pages: pages made from page entries, reused by id, and linked in list order.
#include <ostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gauge.h>
#include <wx/html/htmlwin.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include "tests/app/wx_harness.hpp"

namespace app_test {
namespace {

using nlohmann::json;

// A snapshot of the direct children only. Two snapshots are equal when they hold the same window
// pointers in the same order, which is how the tests tell a kept page from a rebuilt one.
std::vector<wxWindow*> children_of(wxWindow* window) {
  std::vector<wxWindow*> children;
  for (wxWindow* child : window->GetChildren()) children.push_back(child);
  return children;
}

// Every window below the page (the collapsible pane's inner windows too), by window name.
void collect(wxWindow* window, std::multimap<std::string, wxWindow*>& found) {
  for (wxWindow* child : window->GetChildren()) {
    // Controls made without a name of their own share their class's default one, such as
    // "staticText", so the map has to hold several windows under one key.
    found.emplace(child->GetName().utf8_string(), child);
    collect(child, found);
  }
}

// Labels of the windows with this name, in the order collect met them: a multimap keeps equal keys
// in insertion order, so a parent's earlier children come first. Callers that compare whole lists
// rely on it.
std::vector<std::string> labels_named(wxWindow* page, const std::string& name) {
  std::multimap<std::string, wxWindow*> found;
  collect(page, found);
  std::vector<std::string> labels;
  auto [begin, end] = found.equal_range(name);
  for (auto it = begin; it != end; ++it) labels.push_back(it->second->GetLabel().utf8_string());
  return labels;
}

// Finds a control that must be unique on the page. None, several or one of another class all give
// null, so callers check the result with an ASSERT before using it.
template <typename Control>
Control* only(wxWindow* page, const std::string& name) {
  std::multimap<std::string, wxWindow*> found;
  collect(page, found);
  if (found.count(name) != 1) return nullptr;
  return dynamic_cast<Control*>(found.find(name)->second);
}

// Depth-first search over a cell, its children and its following siblings, giving the first link
// in document order. A null cell ends the recursion at leaves. The link still belongs to the cell,
// so it is valid only while the HTML window keeps its content.
const wxHtmlLinkInfo* first_link(const wxHtmlCell* cell) {
  for (; cell != nullptr; cell = cell->GetNext()) {
    if (const wxHtmlLinkInfo* link = cell->GetLink()) return link;
    if (const wxHtmlLinkInfo* link = first_link(cell->GetFirstChild())) return link;
  }
  return nullptr;
}

// Adds nothing to the fixture; it gives these tests their suite name.
class BuildPages : public WizardTest {};

TEST_F(BuildPages, SameListTwiceReusesPagesAndLinks) {
  make_app(offline_document());
  const json& list = app->config().document()["pages"];
  wxWizardPage* first = app->build_pages(list);
  // A copy, not a reference: compared with the map after the second call, it shows that the ids
  // still lead to the same page objects.
  const App::PageMap before = app->pages();
  ASSERT_EQ(before.size(), 3u);
  wxWizardPage* greeting = before.at("greeting");
  wxWizardPage* versions = before.at("versions");
  wxWizardPage* programming = before.at("programming");
  // Taken before the second build, so that a page emptied and filled again under the same pointer
  // would also be noticed.
  const auto versions_children = children_of(versions);

  EXPECT_EQ(app->build_pages(list), first);
  EXPECT_EQ(app->pages(), before);
  EXPECT_EQ(first, greeting);
  EXPECT_EQ(greeting->GetPrev(), nullptr);
  EXPECT_EQ(greeting->GetNext(), versions);
  EXPECT_EQ(versions->GetPrev(), greeting);
  EXPECT_EQ(versions->GetNext(), programming);
  EXPECT_EQ(programming->GetPrev(), versions);
  EXPECT_EQ(programming->GetNext(), nullptr);
  EXPECT_EQ(children_of(versions), versions_children);
  // An empty list has no first page to return, although the known pages still exist.
  EXPECT_EQ(app->build_pages(json::array()), nullptr);
}

TEST_F(BuildPages, StartUpShowsTheFirstPageWithNextAndMakesTheOthersWithoutResizing) {
  make_app(offline_document());
  wxWizardPage* first = app->build_startup_pages();
  // Start-up makes just the first of the three pages; the other two wait for
  // build_remaining_pages.
  EXPECT_EQ(app->pages().size(), 1u);
  std::string label_shown;
  wxSize size_before;
  wxSize size_after;
  // Queued before RunWizard and run by its event loop, so the label and sizes are read while the
  // first page is on display.
  wizard->CallAfter([&] {
    label_shown = wizard->FindWindow(wxID_FORWARD)->GetLabel().utf8_string();
    size_before = wizard->GetSize();
    app->build_remaining_pages();
    size_after = wizard->GetSize();
    // Without this the modal loop would go on and RunWizard would not return.
    press(wizard, wxID_CANCEL);
  });
  wizard->RunWizard(first);

  // Next, not Finish, before the next page exists.
  EXPECT_EQ(label_shown, wizard->FindWindow(wxID_FORWARD)->GetLabel().utf8_string());
  EXPECT_NE(label_shown.find("Next"), std::string::npos) << label_shown;
  ASSERT_EQ(app->pages().size(), 3u);
  EXPECT_EQ(app->pages().at("greeting"), first);
  EXPECT_EQ(first->GetNext(), app->pages().at("versions"));
  EXPECT_EQ(app->pages().at("versions")->GetNext(), app->pages().at("programming"));
  // The first page is the largest of the built-in ones: the window keeps its size.
  EXPECT_EQ(size_after, size_before);
}

TEST_F(BuildPages, StartUpRefusesAListItCannotWalkBeforeMakingAnyPage) {
  json document = offline_document();
  // The first entry again at the end: four entries, of which two have the id "greeting".
  document["pages"].push_back(document["pages"][0]);
  make_app(document);
  EXPECT_THROW(app->build_startup_pages(), std::runtime_error);
  // The list is checked as a whole first, so even the valid entries ahead of the repeated one
  // leave no page behind.
  EXPECT_TRUE(app->pages().empty());
}

TEST_F(BuildPages, NewIdBetweenGreetingAndVersionsIsInsertedAndKnownPagesKeepTheirWidgets) {
  make_app(offline_document());
  // A copy, because the test edits the list while the app's own document stays as it was.
  json list = app->config().document()["pages"];
  app->build_pages(list);
  const App::PageMap before = app->pages();
  std::map<std::string, std::vector<wxWindow*>> widgets;
  // The children are recorded for each page before the second build; the page pointers alone would
  // not show whether the contents were replaced.
  for (const auto& [id, page] : before) widgets[id] = children_of(page);

  // A known id is reused as it is, whatever its new entry says.
  list[0] = {{"id", "greeting"}, {"type", "programming"}, {"title", "Another title"}};
  // Goes in at index 1, which makes the order greeting, licence, versions, programming.
  list.insert(list.begin() + 1, html_entry("licence", "<p>Licence</p>"));
  EXPECT_EQ(app->build_pages(list), before.at("greeting"));

  ASSERT_EQ(app->pages().size(), 4u);
  wxWizardPage* licence = app->pages().at("licence");
  for (const auto& [id, page] : before) {
    EXPECT_EQ(app->pages().at(id), page) << id;
    EXPECT_EQ(children_of(page), widgets[id]) << id;
  }
  // Both directions are checked around the new page, since greeting and versions were linked to
  // each other before and each needs one link changed.
  EXPECT_EQ(before.at("greeting")->GetNext(), licence);
  EXPECT_EQ(licence->GetPrev(), before.at("greeting"));
  EXPECT_EQ(licence->GetNext(), before.at("versions"));
  EXPECT_EQ(before.at("versions")->GetPrev(), licence);
  EXPECT_EQ(before.at("versions")->GetNext(), before.at("programming"));
  // Still the heading from the first build, though the entry now says "Another title" and the list
  // has four pages.
  EXPECT_EQ(labels_named(before.at("greeting"), "staticText"), std::vector<std::string>{"Step 1 of 3: Connect device"});
}

TEST_F(BuildPages, PageLeftOutOfANewListKeepsItsOldLinks) {
  make_app(offline_document());
  app->build_pages(app->config().document()["pages"]);
  const App::PageMap pages = app->pages();

  // Entries with nothing but an id are enough here: both pages exist already, so type and title
  // are not needed.
  app->build_pages(json::array({{{"id", "greeting"}}, {{"id", "programming"}}}));

  EXPECT_EQ(pages.at("greeting")->GetNext(), pages.at("programming"));
  EXPECT_EQ(pages.at("programming")->GetPrev(), pages.at("greeting"));
  // The two neighbours now skip versions, but versions still leads to both, so a wizard standing
  // on it could go either way.
  EXPECT_EQ(pages.at("versions")->GetPrev(), pages.at("greeting"));
  EXPECT_EQ(pages.at("versions")->GetNext(), pages.at("programming"));
}

// The pieces are cut inside a link target, where the HTML keeps every character as it is: the
// target read back from the shown page is the joined text.
struct HtmlCase {
  const char* name;
  // Held as JSON because an entry's text may be an array of pieces or a single string.
  json text;
  std::string target;
};

// The case as gtest shows it in test output.
void PrintTo(const HtmlCase& c, std::ostream* out) {
  *out << c.name;
}

class HtmlText : public WizardTest, public ::testing::WithParamInterface<HtmlCase> {};

TEST_P(HtmlText, PiecesAreJoinedWithOneLineEnd) {
  // An empty configuration is enough, as the page list is handed to build_pages directly.
  make_app(json::object());
  app->build_pages(json::array({html_entry("page", GetParam().text)}));
  auto* html = only<wxHtmlWindow>(app->pages().at("page"), "htmlWindow");
  ASSERT_NE(html, nullptr);
  const wxHtmlLinkInfo* link = first_link(html->GetInternalRepresentation());
  // The link is checked before its target is read, because first_link gives null when the text was
  // not parsed into one.
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetHref().utf8_string(), GetParam().target);
  // Trim cuts white space at the right end and Trim(false) at the left, leaving just the visible
  // words: no part of the target may leak into the text.
  EXPECT_EQ(html->ToText().Trim().Trim(false).utf8_string(), "link");
}

// A line end goes between neighbouring pieces and not after the last. An empty piece still counts:
// "a", "" and "b" get two line ends and give "a\n\nb", while one piece gets none. A single string
// passes through with its own line end.
INSTANTIATE_TEST_SUITE_P(
    Pages, HtmlText,
    ::testing::Values(HtmlCase{"TwoPieces", json::array({"<a href='one", "two'>link</a>"}), "one\ntwo"},
                      HtmlCase{"EmptyPieceBetween", json::array({"<a href='a", "", "b'>link</a>"}), "a\n\nb"},
                      HtmlCase{"OnePiece", json::array({"<a href='only'>link</a>"}), "only"},
                      HtmlCase{"SingleString", "<a href='whole\ntext'>link</a>", "whole\ntext"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadEntryCase {
  const char* name;
  json entry;
  bool type_error;  // else: a required member is missing
};

// The case as gtest shows it in test output.
void PrintTo(const BadEntryCase& c, std::ostream* out) {
  *out << c.name;
}

class BadEntry : public WizardTest, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(BadEntry, RaisesTheJsonLibraryError) {
  make_app(json::object());
  const json list = json::array({GetParam().entry});
  // The two kinds of mistake raise different exceptions: a member that is present with the wrong
  // type gives type_error, a member that is absent gives out_of_range.
  if (GetParam().type_error) {
    EXPECT_THROW(app->build_pages(list), json::type_error);
  } else {
    EXPECT_THROW(app->build_pages(list), json::out_of_range);
  }
}

// Each entry has one mistake and is otherwise complete for its type, so the exception can come
// only from that member. In NumberInText the first piece is good and the second is a number, which
// shows that the pieces after the first are checked too. Null counts as a wrong type, not as a
// missing id.
INSTANTIATE_TEST_SUITE_P(
    Pages, BadEntry,
    ::testing::Values(
        BadEntryCase{"NumberId", {{"id", 5}, {"type", "html"}, {"title", "t"}, {"text", {"x"}}}, true},
        BadEntryCase{"NullId", {{"id", nullptr}, {"type", "versions"}, {"title", "t"}}, true},
        BadEntryCase{"NumberInText", {{"id", "p"}, {"type", "html"}, {"title", "t"}, {"text", {"x", 1}}}, true},
        BadEntryCase{"NoId", {{"type", "html"}, {"title", "t"}, {"text", {"x"}}}, false},
        BadEntryCase{"NoType", {{"id", "p"}, {"title", "t"}}, false},
        BadEntryCase{"NoTitle", {{"id", "p"}, {"type", "programming"}}, false},
        BadEntryCase{"HtmlWithoutText", {{"id", "p"}, {"type", "html"}, {"title", "t"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BuildPages, UnknownTypeGivesAnEmptyPageInTheChain) {
  make_app(json::object());
  // The outer braces make an array because its elements are objects; the inner pairs of a string
  // and a value make the second entry an object.
  const json list = {html_entry("first", "x"), {{"id", "blank"}, {"type", "chart"}, {"title", "t"}}};
  app->build_pages(list);
  wxWizardPage* blank = app->pages().at("blank");
  // Not even a heading is made, although the entry has a title.
  EXPECT_TRUE(blank->GetChildren().empty());
  // The blank page is linked like the others, so an unknown type does not cut the chain.
  EXPECT_EQ(app->pages().at("first")->GetNext(), blank);
}

TEST_F(BuildPages, BuiltInPagesCarryTheirControls) {
  make_app(offline_document());
  app->build_pages(app->config().document()["pages"]);
  wxWizardPage* greeting = app->pages().at("greeting");
  wxWizardPage* versions = app->pages().at("versions");
  wxWizardPage* programming = app->pages().at("programming");

  EXPECT_EQ(labels_named(greeting, "staticText"), std::vector<std::string>{"Step 1 of 3: Connect device"});
  EXPECT_EQ(labels_named(greeting, "staticLine").size(), 1u);
  auto* html = only<wxHtmlWindow>(greeting, "htmlWindow");
  ASSERT_NE(html, nullptr);
  EXPECT_NE(html->ToText().Find("This wizard helps you to update your device"), wxNOT_FOUND);
  // Lower bounds, not exact sizes: the window may ask for more room than this.
  EXPECT_GE(html->GetMinSize().GetWidth(), 580);
  EXPECT_GE(html->GetMinSize().GetHeight(), 280);
  // Compared as HTML colour strings, so a failed check prints readable values.
  EXPECT_EQ(html->GetBackgroundColour().GetAsString(wxC2S_HTML_SYNTAX),
            greeting->GetBackgroundColour().GetAsString(wxC2S_HTML_SYNTAX));

  const std::vector<std::string> versions_texts = labels_named(versions, "staticText");
  for (const char* label : {"Step 2 of 3: Select firmware package", "Device model:", "Current version:",
                            "New version:", "Status:"}) {
    // Counted one by one because the page also has texts whose content is not fixed here; each of
    // these labels must occur exactly once.
    EXPECT_EQ(std::count(versions_texts.begin(), versions_texts.end(), label), 1) << label;
  }
  std::vector<std::string> buttons = labels_named(versions, "button");
  // Sorted so that the check does not depend on the order in which the buttons were made.
  std::sort(buttons.begin(), buttons.end());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Choose version...", "Override model...", "Try again"}));
  std::multimap<std::string, wxWindow*> versions_controls;
  collect(versions, versions_controls);
  for (auto [it, end] = versions_controls.equal_range("button"); it != end; ++it) {
    // Shown only once the firmware list could not be loaded.
    if (it->second->GetLabel() == "Try again") {
      // IsShown tells the button's own state, whether or not its page is on display, so it can be
      // checked without running the wizard.
      EXPECT_FALSE(it->second->IsShown());
    }
  }
  auto* pane = only<wxCollapsiblePane>(versions, "collapsiblePane");
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(pane->IsCollapsed());
  // Searched from the inner window of the pane, which holds the collapsible content; this also
  // proves that the list is inside the pane and not beside it.
  auto* list = only<wxDataViewListCtrl>(pane->GetPane(), "dataviewCtrl");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> columns;
  for (unsigned i = 0; i < list->GetColumnCount(); ++i) columns.push_back(list->GetColumn(i)->GetTitle().utf8_string());
  EXPECT_EQ(columns, (std::vector<std::string>{"Update", "Component", "From", "To", "File"}));
  // The "Update" column reacts to a click, whereas "Component" beside it is for reading only.
  EXPECT_EQ(list->GetColumn(0)->GetRenderer()->GetMode(), wxDATAVIEW_CELL_ACTIVATABLE);
  EXPECT_EQ(list->GetColumn(1)->GetRenderer()->GetMode(), wxDATAVIEW_CELL_INERT);

  auto* gauge = only<wxGauge>(programming, "gauge");
  ASSERT_NE(gauge, nullptr);
  // With this range one step of the gauge is a tenth of a percent, and 250 would be a quarter.
  EXPECT_EQ(gauge->GetRange(), 1000);
  // The heading, the file line and the notice, the last two empty before a run.
  const std::vector<std::string> programming_texts = labels_named(programming, "staticText");
  // An exact list in creation order. The state line, the installed versions and the log line have
  // window names of their own and so do not appear in it.
  EXPECT_EQ(programming_texts,
            (std::vector<std::string>{"Step 3 of 3: Please wait while the device is updated", "", ""}));
  auto* state_line = only<wxStaticText>(programming, "stateLine");
  ASSERT_NE(state_line, nullptr);
  // The teletype family has characters of equal width.
  EXPECT_EQ(state_line->GetFont().GetFamily(), wxFONTFAMILY_TELETYPE);
  // The versions read back and the log line with "Open log" appear only after a run.
  for (const char* name : {"installedLines", "logLine"}) {
    auto* text = only<wxStaticText>(programming, name);
    ASSERT_NE(text, nullptr) << name;
    EXPECT_FALSE(text->IsShown()) << name;
  }
  std::multimap<std::string, wxWindow*> programming_controls;
  collect(programming, programming_controls);
  // Buttons share one window name, so this one is picked by its label; it stays null when no label
  // matches, which the check after the loop reports.
  wxWindow* open_log = nullptr;
  for (auto [it, end] = programming_controls.equal_range("button"); it != end; ++it) {
    if (it->second->GetLabel() == "Open log") open_log = it->second;
  }
  ASSERT_NE(open_log, nullptr);
  EXPECT_FALSE(open_log->IsShown());
}

}  // namespace
}  // namespace app_test
