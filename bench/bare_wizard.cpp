// The yardstick of bench_startup.py: a wx program that opens a wizard of three empty pages titled
// "Korvex Updater" and nothing else, so that the updater's start-up can be compared with what the
// framework itself costs.
#include <wx/app.h>
#include <wx/sizer.h>
#include <wx/wizard.h>

namespace {

constexpr const char* title = "Korvex Updater";

class BareWizard : public wxApp {
 public:
  bool OnInit() override {
    auto* wizard = new wxWizard(nullptr, wxID_ANY, title);
    auto* first = new wxWizardPageSimple(wizard);
    auto* second = new wxWizardPageSimple(wizard, first);
    first->SetNext(second);
    wizard->GetPageAreaSizer()->Add(first);
    wizard->RunWizard(first);
    wizard->Destroy();
    return false;
  }
};

}  // namespace

wxIMPLEMENT_APP(BareWizard);
