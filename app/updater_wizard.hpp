#pragma once
// The wizard window. It can show its first page before the pages after it have been made (they
// are made once the window is up): until then it offers Next on the first page, as it will once
// the pages exist, instead of Finish.
#include <wx/wizard.h>

class UpdaterWizard : public wxWizard {
 public:
  using wxWizard::wxWizard;

  // Set while the pages after the first one are still to be made.
  void set_more_pages_coming(bool coming) { m_more_pages_coming = coming; }
  bool more_pages_coming() const { return m_more_pages_coming; }

  bool HasNextPage(wxWizardPage* page) override { return wxWizard::HasNextPage(page) || m_more_pages_coming; }

 private:
  bool m_more_pages_coming = false;
};
