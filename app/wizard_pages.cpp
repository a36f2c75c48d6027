// The wizard's pages, made from the page entries of the configuration and linked in list order.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/sizer.h>
#include <wx/wizard.h>

#include "app/app.hpp"
#include "app/history_dialog.hpp"
#include "app/html_page.hpp"
#include "app/page_heading.hpp"
#include "app/programming_page.hpp"
#include "app/versions_page.hpp"
#include "app/window_size.hpp"
#include "config/page_list.hpp"

namespace {

constexpr const char* html_type = "html";
constexpr const char* versions_type = "versions";
constexpr const char* programming_type = "programming";

constexpr const char* greeting_id = "greeting";
constexpr const char* versions_id = "versions";
constexpr const char* programming_id = "programming";

}  // namespace

wxWizardPage* App::build_pages(const nlohmann::json& pages) {
  // The list is checked whole before any page is made or re-linked.
  const std::vector<std::string> ids = page_list_ids(pages);
  PageLinks links;
  for (const auto& [id, page] : m_pages) {
    const auto next = std::find_if(m_pages.begin(), m_pages.end(),
                                   [page = page](const auto& other) { return other.second == page->GetNext(); });
    if (next != m_pages.end()) links[id] = next->first;
  }
  link_page_list(links, ids);

  wxWizardPageSimple* first = nullptr;
  wxWizardPageSimple* prev = nullptr;
  auto id = ids.begin();
  for (const auto& entry : pages) {
    const std::string& page_id = *id++;
    wxWizardPageSimple* page = find_page(page_id);
    if (page == nullptr) {
      page = make_page(entry);
      m_pages[page_id] = page;
      // Every page sits in the page area: the wizard's layout leaves out a page area whose pages
      // are all hidden, and would move its buttons over the page shown.
      m_wizard->GetPageAreaSizer()->Add(page, 0, 0, 0);
      // Adding marks the page as shown without showing it, so that it counts in the layout; the
      // wizard clears that mark only for the pages it has when it starts. A page added later would
      // keep it, and showing the page would then do nothing: it stayed blank until Back and Next.
      if (m_wizard->GetCurrentPage() != nullptr) page->Hide();
    }
    if (prev != nullptr) {
      prev->SetNext(page);
      page->SetPrev(prev);
    } else {
      first = page;
    }
    prev = page;
  }
  return first;
}

wxWizardPageSimple* App::make_page(const nlohmann::json& entry) {
  // Members are read before any window is made: a bad entry makes no page.
  const auto& type = entry.at("type");
  if (type == html_type) {
    const std::string title = page_title(entry);
    auto* page = new HtmlPage(m_wizard, title, HtmlPage::source_of(entry.at("text")));
    if (entry.value("id", std::string()) == greeting_id) add_history_button(page);
    return page;
  }
  if (type == versions_type) return new VersionsPage(m_wizard, page_title(entry), m_session);
  if (type == programming_type) return new ProgrammingPage(m_wizard, page_title(entry));
  return new wxWizardPageSimple(m_wizard);
}

wxWizardPage* App::build_startup_pages() {
  const nlohmann::json& pages = m_config.document()["pages"];
  // The whole list is checked now, so that a list the wizard cannot walk fails before any window.
  page_list_ids(pages);
  // Neither the page area nor the wizard can do without a first page.
  if (pages.empty()) throw std::runtime_error(startup_text::no_pages);
  wxWizardPage* first = build_pages(nlohmann::json::array({pages.front()}));
  m_shown_pages = pages;
  m_wizard->set_more_pages_coming(pages.size() > 1);
  return first;
}

void App::build_remaining_pages() {
  if (!m_wizard->more_pages_coming()) return;
  build_pages(m_shown_pages);
  m_wizard->set_more_pages_coming(false);
  // The page area has the size of its largest page.
  grow_window_to_fit(m_wizard);
}

VersionsPage* App::versions_page() const { return dynamic_cast<VersionsPage*>(find_page(versions_id)); }

ProgrammingPage* App::programming_page() const { return dynamic_cast<ProgrammingPage*>(find_page(programming_id)); }
