// PopupList: one item picked from a table, its fields edited and written back on OK.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "app/popup_list.hpp"
#include "tests/app/wx_harness.hpp"

namespace app_test {
namespace {

// Each test hands the dialog a local item table and reads that same table afterwards to see what
// was written back. Controls are found by their window names, so these helpers depend on the names
// listBox, staticText and text.
class PopupListTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    make_app(offline_document());
  }

  // Shows the dialog modally over the wizard; the steps run inside its loop.
  int show(PopupList& popup, std::function<void(PopupList&)> steps) {
    // Queued before ShowModal because that call blocks; the steps then run from the dialog's own
    // loop. They must end the dialog, by an accepted OK or EndModal, or show does not return.
    popup.CallAfter([&popup, steps] { steps(popup); });
    return popup.ShowModal();
  }

  static wxListBox* list(PopupList& popup) { return static_cast<wxListBox*>(named(&popup, "listBox").at(0)); }

  // Pairs the n-th label with the n-th text box, so both must be created in the same order. A
  // missing label throws from at(), while a surplus one goes unnoticed.
  static std::vector<std::string> field_rows(PopupList& popup) {
    std::vector<std::string> rows;
    const auto labels = named(&popup, "staticText");
    const auto texts = named(&popup, "text");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      rows.push_back(label(labels.at(i)) + "=" + static_cast<wxTextCtrl*>(texts[i])->GetValue().utf8_string());
    }
    return rows;
  }

  static void select(PopupList& popup, const std::string& item) {
    wxListBox* box = list(popup);
    // Setting the selection from code sends no event, so the list box event a user's click would
    // cause is built and processed by hand below.
    box->SetStringSelection(wxString::FromUTF8(item));
    wxCommandEvent event(wxEVT_LISTBOX, box->GetId());
    event.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(event);
  }

  static void type(PopupList& popup, std::size_t field, const std::string& text) {
    static_cast<wxTextCtrl*>(named(&popup, "text").at(field))->SetValue(wxString::FromUTF8(text));
  }

  static void ok(PopupList& popup) { click(popup.FindWindow(wxID_OK)); }
};

TEST_F(PopupListTest, ItemWithoutFieldsShowsNoRowsAndOkClosesAtOnce) {
  PopupList::ItemTable items{{"KX-300", {}}, {"KX-100", {{"fpga", "3"}}}};
  PopupList popup(wizard, items, "KX-300");
  BoxRecorder boxes;
  // Starts non-empty so that the check for no rows can pass only if the step really ran and read
  // the dialog.
  std::vector<std::string> rows{"not read"};
  const int result = show(popup, [&](PopupList& p) {
    rows = field_rows(p);
    ok(p);
  });
  EXPECT_EQ(result, wxID_OK);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(popup.selected_item(), "KX-300");
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_EQ(popup.GetTitle().utf8_string(), "Select an Item");
}

TEST_F(PopupListTest, UnknownPreselectionSelectsTheFirstItemWithItsFields) {
  // Items and fields are given out of order, KX-200 before KX-100 and fpga before adc, so the
  // expectations also pin the sorted order.
  PopupList::ItemTable items{{"KX-200", {{"main", "1"}}}, {"KX-100", {{"fpga", "3"}, {"adc", "B"}}}};
  PopupList popup(wizard, items, "no such model");
  EXPECT_EQ(popup.selected_item(), "KX-100");
  std::vector<std::string> names;
  for (const wxString& name : list(popup)->GetStrings()) names.push_back(name.utf8_string());
  EXPECT_EQ(names, (std::vector<std::string>{"KX-100", "KX-200"}));
  EXPECT_EQ(field_rows(popup), (std::vector<std::string>{"adc=B", "fpga=3"}));
}

TEST_F(PopupListTest, SelectionChangeShowsTheNewItemsFieldsAndDropsUnconfirmedTexts) {
  PopupList::ItemTable items{{"KX-100", {{"fpga", "3"}}}, {"KX-200", {{"main", "1"}, {"web", "2"}}}};
  PopupList popup(wizard, items, "KX-100");
  std::vector<std::vector<std::string>> seen;
  const int result = show(popup, [&](PopupList& p) {
    // Field 0 is KX-100's fpga. The 9 is gone after switching away and back, when the row reads
    // fpga=3 again.
    type(p, 0, "9");
    select(p, "KX-200");
    seen.push_back(field_rows(p));
    select(p, "KX-100");
    seen.push_back(field_rows(p));
    save_screenshot(&p, "popup-list");
    p.EndModal(wxID_CANCEL);
  });
  EXPECT_EQ(result, wxID_CANCEL);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"main=1", "web=2"}, {"fpga=3"}}));
  EXPECT_EQ(items.at("KX-100").at("fpga"), "3");
}

TEST_F(PopupListTest, OkWithAnEmptyFieldIsRefusedUntilItIsFilled) {
  PopupList::ItemTable items{{"KX-100", {{"adc", "B"}, {"fpga", "3"}}}};
  PopupList popup(wizard, items, "KX-100");
  BoxRecorder boxes;
  bool open_after_refusal = false;
  const int result = show(popup, [&](PopupList& p) {
    // Field 0 is adc and field 1 is fpga. The C typed before the refused OK must still be there
    // for the second one, which writes both edits.
    type(p, 0, "C");
    type(p, 1, "");
    ok(p);
    open_after_refusal = p.IsModal();
    type(p, 1, "4");
    ok(p);
  });
  EXPECT_EQ(result, wxID_OK);
  EXPECT_TRUE(open_after_refusal);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].message, "Please fill in all fields");
  EXPECT_EQ(boxes.boxes[0].caption, "Message");
  EXPECT_EQ(items.at("KX-100"), (PopupList::Fields{{"adc", "C"}, {"fpga", "4"}}));
}

}  // namespace
}  // namespace app_test
