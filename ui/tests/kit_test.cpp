// The kit's widgets driven through the headless harness: synthetic input in,
// probe records and widget results out.
#include <gtest/gtest.h>

#include "app/notifications.hpp"
#include "core/json.hpp"
#include "ui/dialog.hpp"
#include "ui/harness.hpp"
#include "ui/kit.hpp"
#include "ui/select_option.hpp"
#include "ui/toasts.hpp"
#include "ui/ui_fault.hpp"
#include "testsupport/log_capture.hpp"
#include "ui/ui_script.hpp"

using namespace q;
using namespace q::ui;

namespace {

// Draws `body` inside one full-size window, the way views do.
std::function<void()> inWindow(std::function<void()> body) {
  // The returned callable owns `body` by move, so it can outlive the caller's variable; each call
  // pins a borderless window to the top-left corner at the full display size, draws `body` inside
  // it, and pairs Begin with End.
  return [body = std::move(body)] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
  };
}

}  // namespace

// Both fields sit under the "Form" path scope, so the probe lists them as "Form/name" and
// "Form/password". The eye button is probed as a child path of the password field.
TEST(Kit, TextFieldTypingPasswordMaskAndEyeToggle) {
  UiHarness ui;
  std::string name, secret;
  bool shown = false;
  FieldResult lastName;
  // The view runs on every harness frame and captures the locals by reference. After each
  // simulated input the test reads the bound strings and flags directly.
  ui.setView(inWindow([&] {
    PathScope form("Form");
    TextFieldOptions no;
    no.label = "Name";
    lastName = textField("name", name, no);
    TextFieldOptions po;
    po.label = "Password";
    po.password = true;
    // `revealed` points at `shown`. The eye button flips that bool, and the probe's value for the
    // field follows it: masked while it is false, the plain text once it is true.
    po.revealed = &shown;
    textField("password", secret, po);
  }));
  // Frames are drawn before any lookup; the dump streamed on failure lists every probed path, to
  // show what was drawn instead.
  ui.frames(2);
  ASSERT_NE(ui.find("Form/name"), nullptr) << ui.probe().dump();
  EXPECT_EQ(ui.find("Form/name")->label, "Name");

  // typeInto finds the widget by its probe path and writes through to the bound string, as the two
  // equality checks below show.
  ASSERT_TRUE(ui.typeInto("Form/name", "Ada"));
  ASSERT_TRUE(ui.typeInto("Form/password", "s3cret"));
  EXPECT_EQ(name, "Ada");
  EXPECT_EQ(secret, "s3cret");
  // The probe never shows a hidden password.
  EXPECT_EQ(ui.find("Form/password")->value, "******");
  EXPECT_EQ(ui.find("Form/password/eye")->value, "hidden");

  // A single click on the eye toggles `shown` to true. The field's probe value then turns from the
  // mask to the real text, and the eye reports "shown".
  ASSERT_TRUE(ui.click("Form/password/eye"));
  EXPECT_TRUE(shown);
  EXPECT_EQ(ui.find("Form/password")->value, "s3cret");
  EXPECT_EQ(ui.find("Form/password/eye")->value, "shown");

  // Retyping replaces the text; the suffix finds the field by its own id.
  ASSERT_TRUE(ui.typeInto("name", "Grace"));
  EXPECT_EQ(name, "Grace");
}

// Each pass builds a new harness and dialog, so focus and open state never carry over from the
// `closeOnEscape` pass to the default one.
TEST(Kit, ModalDialogEnterConfirmsEscapeOnlyWhenAskedOutsideClickKeepsIt) {
  for (bool escapeCloses : {false, true}) {
    SCOPED_TRACE(escapeCloses ? "closeOnEscape" : "default");
    UiHarness ui;
    ModalDialog dialog("Rename");
    std::string value = "Level";
    bool isPublic = false;
    int confirms = 0, behindClicks = 0;
    // The page button is drawn first and the dialog after it. takeConfirm is polled every frame,
    // even when begin returns false.
    ui.setView([&] {
      inWindow([&] {
        if (button("behind", "Behind")) ++behindClicks;
      })();
      DialogOptions o;
      o.title = "Rename folder";
      o.closeOnEscape = escapeCloses;
      // begin is true only while the dialog is open, and end is called only in that case. That
      // keeps every begin paired with its end.
      if (dialog.begin(o)) {
        textField("name", value);
        checkBox("public", "Public", isPublic);
        if (dialog.beginActions()) actionRow({{"Save", "Save", ButtonKind::Primary}});
        dialog.end();
      }
      // `confirms` goes up by exactly one per Enter press, so a confirmation is reported once, not
      // on every later frame.
      if (dialog.takeConfirm()) ++confirms;
    });
    // The dialog is opened before any frame is drawn, so the first frame already shows it.
    dialog.open();
    ui.frames(3);
    // Widgets are probed under the dialog's id "Rename", while the title label reads "Rename
    // folder". The name field is expected to be the default 500 less 24 padding on each side, 452,
    // within 2 pixels.
    ASSERT_NE(ui.find("Rename/title"), nullptr) << ui.probe().dump();
    EXPECT_EQ(ui.find("Rename/title")->label, "Rename folder");
    // Width 500 unless given.
    EXPECT_NEAR(ui.find("Rename/name")->rect.w, 500 - 48, 2);

    // A click outside: the dialog stays and the page behind gets nothing.
    const ProbeEntry* behind = ui.find("behind");
    ASSERT_NE(behind, nullptr);
    // This is a raw click at the button's centre, bypassing ui.click. flush processes it, and the
    // modal keeps it from reaching the page, so `behindClicks` stays 0.
    ui.input().click(behind->rect.centerX(), behind->rect.centerY());
    ui.flush();
    EXPECT_TRUE(dialog.isOpen());
    EXPECT_EQ(behindClicks, 0);

    ASSERT_TRUE(ui.typeInto("Rename/name", "Level 2"));
    EXPECT_EQ(confirms, 0);
    // Enter with the text field focused confirms once and leaves the typed text in `value`.
    ui.press(ImGuiKey_Enter);
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(value, "Level 2");

    // Enter on a focused check box confirms too.
    ASSERT_TRUE(ui.click("Rename/public"));
    // The click both toggles the check box and focuses it. The Enter that follows must still
    // confirm.
    EXPECT_TRUE(isPublic);
    ui.press(ImGuiKey_Enter);
    EXPECT_EQ(confirms, 2);

    // Escape closes the dialog only when `closeOnEscape` is set. Once it is closed, begin returns
    // false, so the title drops out of the probe.
    ui.press(ImGuiKey_Escape);
    EXPECT_EQ(dialog.isOpen(), !escapeCloses);
    EXPECT_EQ(ui.find("Rename/title") != nullptr, !escapeCloses);
  }
}

TEST(Kit, DialogMaximumWidthWins) {
  UiHarness ui;
  ModalDialog dialog("Narrow");
  ui.setView([&] {
    DialogOptions o;
    o.title = "Narrow";
    o.width = 800;
    o.maxWidth = 300;
    if (dialog.begin(o)) {
      text("body", "Hello");
      dialog.end();
    }
  });
  dialog.open();
  ui.frames(3);
  // The 300 maximum beats the requested 800. On the 1600-wide display the window runs from 650 to
  // 950, so the body starts at 674 and must end by 950.
  ASSERT_NE(ui.find("Narrow/body"), nullptr);
  // The window is 300 wide with 24 pixels of padding on each side.
  EXPECT_LE(ui.find("Narrow/body")->rect.x + ui.find("Narrow/body")->rect.w, (1600 + 300) / 2.0f);
  EXPECT_NEAR(ui.find("Narrow/body")->rect.x, (1600 - 300) / 2.0f + 24, 2);
}

// These cases cover an OK-only box and a box with Cancel, clicking each button that exists.
TEST(Kit, MessageBoxReportsOkayOrCancelledAndCloses) {
  struct Case {
    bool withCancel;
    const char* click;
    MessageBoxResult expected;
  };
  for (const Case& c : {Case{false, "Notice/OK", MessageBoxResult::Okay},
                        Case{true, "Notice/OK", MessageBoxResult::Okay},
                        Case{true, "Notice/Cancel", MessageBoxResult::Cancelled}}) {
    SCOPED_TRACE(c.click);
    UiHarness ui;
    MessageBox box("Notice");
    std::optional<MessageBoxResult> answer;
    ui.setView([&] {
      // draw yields a result only in the frame a button is pressed, so `answer` keeps the last one
      // seen.
      if (auto r = box.draw()) answer = r;
    });
    box.open("Delete", "Really?", c.withCancel);
    ui.frames(2);
    EXPECT_EQ(ui.find("Notice/message")->label, "Really?");
    // The Cancel button is drawn only when the box was opened with `withCancel`.
    EXPECT_EQ(ui.find("Notice/Cancel") != nullptr, c.withCancel);
    ASSERT_TRUE(ui.click(c.click));
    EXPECT_EQ(answer, c.expected);
    EXPECT_FALSE(box.isOpen());
  }
}

TEST(Kit, CheckBoxComboBoxSelectAndTextArea) {
  UiHarness ui;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::vector<SelectOption> options = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
  std::string single;
  std::vector<std::string> many;
  // Two spaces count as blank text, so the required rule starts out failing.
  std::string notes = "  ";
  ui.setView(inWindow([&] {
    checkBox("flag", "Cast shadow", flag);
    comboBox("tags", tags);
    select("single", options, single);
    SelectOptions mo;
    mo.multiple = true;
    select("many", options, many, mo);
    TextAreaOptions ta;
    ta.required = true;
    textArea("notes", notes, ta);
  }));
  ui.frames(2);
  // An unset optional probes as an empty value. One click sets it to true.
  EXPECT_EQ(ui.find("flag")->value, "");
  ASSERT_TRUE(ui.click("flag"));
  EXPECT_EQ(flag, true);

  // Entries: trimmed, each at most once, removed by the chip's cross.
  for (const char* entry : {"red", " green ", "red", ""}) {
    // Each entry is typed into the "entry" sub-field and committed with Enter. The duplicate "red"
    // and the empty entry add nothing, and " green " is stored trimmed, which gives {"red",
    // "green"}.
    ASSERT_TRUE(ui.typeInto("tags/entry", entry));
    ui.press(ImGuiKey_Enter);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"red", "green"}));
  // Each chip is probed at "tags/<entry>", with its cross at "/remove" below it.
  ASSERT_TRUE(ui.click("tags/red/remove"));
  EXPECT_EQ(tags, (std::vector<std::string>{"green"}));

  // With nothing chosen, the label is the placeholder. After choosing "b", the label is that
  // option's label.
  EXPECT_EQ(ui.find("single")->label, "Select...");
  ASSERT_TRUE(ui.click("single"));
  ASSERT_TRUE(ui.click("single/b")) << ui.probe().dump();
  EXPECT_EQ(single, "b");
  EXPECT_EQ(ui.find("single")->label, "Beta");

  // In multiple mode, values are stored in the order they were clicked, c then a, and the list
  // stays open. Escape closes it, and the option paths leave the probe.
  ASSERT_TRUE(ui.click("many"));
  ASSERT_TRUE(ui.click("many/c"));
  ASSERT_TRUE(ui.click("many/a"));  // the list stays open for more
  EXPECT_EQ(many, (std::vector<std::string>{"c", "a"}));
  EXPECT_NE(ui.find("many/b"), nullptr);
  ui.press(ImGuiKey_Escape);
  EXPECT_EQ(ui.find("many/b"), nullptr);
  // The labels of the chosen values are joined in stored order, not in option order.
  EXPECT_EQ(selectDisplayText(options, many, "-"), "Gamma, Alpha");

  // Blank text fails the required rule.
  ASSERT_NE(ui.find("notes/rule"), nullptr);
  EXPECT_EQ(ui.find("notes/rule")->label, "Required.");
  ASSERT_TRUE(ui.typeInto("notes", "Some words"));
  EXPECT_EQ(notes, "Some words");
  EXPECT_EQ(ui.find("notes/rule"), nullptr) << ui.probe().dump();
}

TEST(Kit, ReadOnlyForms) {
  UiHarness ui;
  std::optional<bool> unset, yes = true, no = false;
  std::vector<SelectOption> options = {{"a", "Alpha"}, {"b", "Beta"}};
  std::vector<std::string> none, both = {"b", "a"};
  std::string text = "fixed";
  ui.setView(inWindow([&] {
    // The fourth argument draws the check box read-only; the `enabled` check below shows it is
    // probed as disabled.
    checkBox("unset", "A", unset, true);
    checkBox("yes", "B", yes, true);
    checkBox("no", "C", no, true);
    SelectOptions ro;
    ro.readOnly = true;
    ro.placeholder = "Nothing";
    select("none", options, none, ro);
    select("both", options, both, ro);
    TextFieldOptions to;
    to.readOnly = true;
    textField("text", text, to);
  }));
  ui.frames(2);
  // The three read-only states map to "-" for unset, "Yes" and "No".
  EXPECT_EQ(checkBoxReadOnlyText(unset), std::string("-"));
  EXPECT_EQ(checkBoxReadOnlyText(yes), std::string("Yes"));
  EXPECT_EQ(checkBoxReadOnlyText(no), std::string("No"));
  EXPECT_FALSE(ui.find("yes")->enabled);
  // With no values the placeholder is shown. "both" lists labels in the order of its value vector,
  // which is Beta then Alpha.
  EXPECT_EQ(ui.find("none")->label, "Nothing");
  EXPECT_EQ(ui.find("both")->label, "Beta, Alpha");
  // Clicking and typing into a read-only field changes nothing.
  ui.input().click(ui.find("text")->rect.centerX(), ui.find("text")->rect.centerY());
  // Raw input is queued and only applied on flush. The text must still be "fixed" afterwards.
  ui.input().typeText("x");
  ui.flush();
  EXPECT_EQ(text, "fixed");
}

TEST(Kit, SelectOptionsFromRecords) {
  struct Case {
    const char* json;
    const char* value;
    const char* label;
    const char* thumb;
  };
  // Expected precedence: the value comes from "value", then "_id", then "id", with a number turned
  // to text. The label comes from "name", then "label", then "text", then "title". The thumbnail
  // key is "thumb:" plus item._id. A bare string serves as both value and label.
  const Case cases[] = {
      {R"({"value":"v","_id":"i","id":"d","name":"N","label":"L"})", "v", "N", ""},
      {R"({"_id":"i","id":"d","label":"L","text":"T"})", "i", "L", ""},
      {R"({"id":"d","text":"T","title":"X"})", "d", "T", ""},
      {R"({"id":7,"title":"X"})", "7", "X", ""},
      {R"({"_id":"g1","name":"Game","item":{"_id":"abc"}})", "g1", "Game", "thumb:abc"},
      {R"("plain")", "plain", "plain", ""},
  };
  for (const auto& c : cases) {
    // parseJson's result is dereferenced without a check; every input here is valid JSON.
    SelectOption o = selectOptionFromJson(*parseJson(c.json));
    EXPECT_EQ(o.value, c.value) << c.json;
    EXPECT_EQ(o.label, c.label) << c.json;
    EXPECT_EQ(o.thumbnailKey, c.thumb) << c.json;
  }
}

TEST(Kit, GridLayoutKeepsCardsAtLeast220Wide) {
  struct Case {
    float width;
    int columns;
    float cardWidth;
  };
  // The numbers fit a 16-pixel gap. The grid uses the most columns n where (width − 16(n−1))/n ≥
  // 220, at least one, with cards never under 220. For example, 456 gives (456−16)/2 = 220 for two
  // columns, 455 falls back to one, 1000 gives (1000−48)/4 = 238, and 100 still gives 220.
  for (const Case& c : {Case{100, 1, 220}, Case{220, 1, 220}, Case{455, 1, 455}, Case{456, 2, 220},
                        Case{1000, 4, 238}, Case{1600, 6, (1600 - 80) / 6.0f}}) {
    GridLayout g = gridLayout(c.width);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    EXPECT_FLOAT_EQ(g.cardWidth, c.cardWidth) << c.width;
    EXPECT_GE(g.cardWidth, 220);
  }
}

TEST(Kit, CardsInAGridReportClicksModifiersAndTheirAction) {
  // The page is 1000 by 800, which is wide enough for four cards per row.
  UiHarness ui(1000, 800);
  std::vector<CardEvents> events(5);
  ui.setView(inWindow([&] {
    // The grid is rebuilt every frame. Cards are probed as "Items/<card id>".
    CardGrid grid("Items");
    for (int i = 0; i < 5; ++i) {
      Card c;
      c.id = "c" + std::to_string(i);
      c.title = "Game " + std::to_string(i);
      c.subtitle = "today - 1.00 MB";
      c.actionLabel = "Open";
      // next returns the width for the next card and moves the layout on, so it is called once per
      // card, in order.
      const float w = grid.next();
      CardEvents e = card(c, w);
      // Only events that report something are kept, so a later quiet frame cannot overwrite a
      // recorded click with an empty one.
      if (e.clicked || e.actionClicked || e.rightClicked) events[i] = e;
    }
  }));
  ui.frames(2);
  const ProbeEntry* first = ui.find("Items/c0");
  const ProbeEntry* fifth = ui.find("Items/c4");
  ASSERT_NE(first, nullptr) << ui.probe().dump();
  ASSERT_NE(fifth, nullptr);
  // 1000 - 2 * 12 padding leaves room for four cards of at least 220.
  EXPECT_GE(first->rect.w, 220);
  // c0 and c3 share a row. The fifth card wraps below the first row and lines up with the first
  // column.
  EXPECT_FLOAT_EQ(ui.find("Items/c3")->rect.y, first->rect.y);
  EXPECT_GT(fifth->rect.y, first->rect.y + first->rect.h);
  EXPECT_NEAR(fifth->rect.x, first->rect.x, 0.5f);

  // The first flag is the one reported as `ctrl`. Modifiers are cleared before the extra frame,
  // yet the recorded event keeps `ctrl`.
  ui.input().setModifiers(true, false, false);
  ui.click("Items/c1");
  ui.input().setModifiers(false, false, false);
  ui.frames(1);
  EXPECT_TRUE(events[1].clicked);
  EXPECT_TRUE(events[1].ctrl);

  // The action button shows while the pointer is over the card. (Probe
  // entries live for one frame: look the card up again.)
  fifth = ui.find("Items/c4");
  // Hovering and flushing first gets the action button drawn and probed, so the click below can
  // find it.
  ui.input().moveMouse(fifth->rect.centerX(), fifth->rect.centerY());
  ui.flush();
  ASSERT_TRUE(ui.click("Items/c4/action")) << ui.probe().dump();
  EXPECT_TRUE(events[4].actionClicked);
  // A click on the action button is not also reported as a click on the card.
  EXPECT_FALSE(events[4].clicked);
}

TEST(Kit, BreadcrumbsAndHyperlinks) {
  UiHarness ui;
  std::optional<std::size_t> crumb;
  std::vector<HyperlinkClick> links;
  // Link clicks go to this hook, which records them.
  ui.kit().onLink = [&](const HyperlinkClick& c) { links.push_back(c); };
  ui.setView(inWindow([&] {
    // breadcrumbs returns the index of the crumb clicked in that frame, if any.
    if (auto c = breadcrumbs("Crumbs", {"Games", "Levels", "Forest"})) crumb = c;
    hyperlink("docs", "Documentation", "https://quillora.example/docs", "_blank");
  }));
  ui.frames(2);
  // The last crumb, the current place, is drawn disabled, so clicking it fails.
  EXPECT_FALSE(ui.find("Crumbs/2")->enabled);
  ASSERT_TRUE(ui.click("Crumbs/1"));
  EXPECT_EQ(crumb, 1u);
  EXPECT_FALSE(ui.click("Crumbs/2"));  // the current place

  // A ctrl-click on the link should be reported with its href, its target, `ctrl` set and button
  // 0.
  ui.input().setModifiers(true, false, false);
  ui.click("docs");
  ui.input().setModifiers(false, false, false);
  ui.frames(1);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].href, "https://quillora.example/docs");
  EXPECT_EQ(links[0].target, "_blank");
  EXPECT_TRUE(links[0].ctrl);
  EXPECT_EQ(links[0].button, 0);
}

TEST(Kit, LongNamesEndWithAnEllipsisAndBreadcrumbsStayOnThePage) {
  UiHarness ui(600, 400);
  // One frame gives ImGui a current font for fitText.
  ui.frames(1);
  ImFont* font = ImGui::GetFont();
  // This byte sequence is the ellipsis expected at the end of every shortened text.
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    std::string text;
    float width;
    bool cut;
  } cases[] = {
      {"Castle", 400, false},
      {"A very long name of a game that never ends", 120, true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 40, true},  // cut between characters
      {"Anything", 0, true},
  };
  // Width 0 leaves no room at all, so even a short word is cut.
  for (const auto& c : cases) {
    std::string shown = fitText(font, c.text, c.width);
    if (!c.cut) {
      EXPECT_EQ(shown, c.text);
      continue;
    }
    ASSERT_GE(shown.size(), ellipsis.size()) << c.text;
    EXPECT_EQ(shown.substr(shown.size() - ellipsis.size()), ellipsis) << c.text;
    const std::string kept = shown.substr(0, shown.size() - ellipsis.size());
    // rfind(kept, 0) == 0 means the kept part is a prefix of the original. The next check masks
    // the first dropped byte with 0xC0: the result 0x80 would mark a UTF-8 continuation byte,
    // meaning a character was split.
    EXPECT_EQ(c.text.rfind(kept, 0), 0u) << shown;
    // Never half a UTF-8 character: what follows the cut starts one.
    EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xC0, 0x80u) << shown;
  }

  // Two very long crumbs on a 600-wide page force shortening. Every crumb must still end by 600
  // and keep its full label in the probe.
  std::vector<std::string> trail{"Games", std::string(200, 'x'), std::string(150, 'y'), "Last level of the castle"};
  ui.setView(inWindow([&] { breadcrumbs("Crumbs", trail); }));
  ui.frames(2);
  for (std::size_t i = 0; i < trail.size(); ++i) {
    const ProbeEntry* e = ui.find("Crumbs/" + std::to_string(i));
    ASSERT_NE(e, nullptr);
    EXPECT_LE(e->rect.x + e->rect.w, 600.0f) << "crumb " << i << " runs off the page";
    EXPECT_EQ(e->label, trail[i]);  // the whole name stays known
  }
  EXPECT_GT(ui.find("Crumbs/0")->rect.w, 40.0f);  // a short crumb keeps its room
}

// With recovery on (the user's program), an id left pushed when a window
// ends is logged with its place and the frame goes on; later frames work.
TEST(UiFault, AnUnbalancedIdStackIsLoggedAndTheFrameRepaired) {
  UiHarness ui;
  std::vector<std::string> logged;
  q::testing::LogCapture logs;
  bool faulty = true;
  int clicks = 0;
  ui.setView([&] {
    // A fresh optional each frame, so recoverFrame gets a fault only in the frame that raised it.
    std::optional<UiFault> fault;
    try {
      // Scopes around the faulty window unwind through the fault.
      PathScope outer("Outer");
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 600));
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      PathScope inner("Inner");
      if (button("ok", "OK")) ++clicks;
      ImGui::BeginChild("child", ImVec2(300, 200));
      // The id pushed here is never popped. With recovery on, this surfaces as a UiFault caught
      // below, whose message includes "check failed".
      if (faulty) ImGui::PushID("left open");
      ImGui::EndChild();
      ImGui::End();
    } catch (const UiFault& f) {
      logged.push_back(std::string("fault: ") + f.what() + " at " + f.place());
      fault = f;
    }
    // This runs every frame, with null when nothing went wrong.
    recoverFrame(fault ? &*fault : nullptr);
  });
  // Recovery is switched on only around these frames and switched off before the expectations. A
  // failed EXPECT does not return early, so the switch is never left on.
  setUiFaultRecovery(true);
  ui.frames(2);
  // Two faulty frames, then two clean ones. The click below shows the repaired frames still take
  // input, with exactly one click counted.
  faulty = false;
  ui.frames(2);
  const bool clicked = ui.click("Outer/Inner/ok");
  setUiFaultRecovery(false);
  bool sawFault = false;
  for (const auto& l : logged) sawFault = sawFault || l.find("fault: check failed") != std::string::npos;
  EXPECT_TRUE(sawFault);
  EXPECT_TRUE(clicked);
  EXPECT_EQ(clicks, 1);
}

TEST(Kit, ToastsShowKindsGoByClickAndByTime) {
  UiHarness ui;
  Notifications notices;
  ToastView toasts;
  // The view draws the toasts from the shared notifications, given the current ImGui time.
  ui.setView([&] { toasts.draw(notices, ImGui::GetTime()); });
  notices.info("Saved");
  notices.negative("AccessDeniedException: Access denied. Please login again.");
  ui.frames(2);
  // under returns every probe entry whose path starts with "Toasts/".
  auto shown = ui.probe().under("Toasts/");
  ASSERT_EQ(shown.size(), 2u);
  // Newest at the bottom.
  EXPECT_EQ(shown[0]->value, "negative");
  EXPECT_GT(shown[0]->rect.y, shown[1]->rect.y);

  // Each toast is probed at "Toasts/<notification id>". Clicking the newest one, the negative one,
  // removes only it.
  ui.click("Toasts/" + std::to_string(notices.items().back().id));
  EXPECT_EQ(notices.items().size(), 1u);
  EXPECT_EQ(notices.items().front().text, "Saved");

  // Five seconds at 60 frames a second.
  ui.frames(static_cast<int>(ToastView::kInfoSeconds * 60) + 5);
  EXPECT_TRUE(notices.items().empty());
}

TEST(UiScriptParse, RefusesUnusableLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* problem;  // "" when valid
  };
  // parse returns "" on success and "line N: problem" otherwise, counting comment and blank lines.
  // type takes the rest of the line, spaces included. waitfor's optional value must be a number.
  const Case cases[] = {
      {"# only a comment\n\nwait 3\nclick Login/Login  # trailing comment\n", ""},
      {"waitfor Login/login 30\ntype Login/login alice smith\nkey Enter\nexpect Login/x = a = b\ndump\n", ""},
      {"wait\n", "line 1: wait needs a number of frames"},
      {"wait -2\n", "line 1: wait needs a number of frames"},
      {"click\n", "line 1: click needs a widget path"},
      {"wait 1\nkey F13\n", "line 2: unknown key 'F13'"},
      {"waitfor A many\n", "line 1: waitfor needs a widget path and an optional number of seconds"},
      {"screenshot\n", "line 1: screenshot needs a file name"},
      {"rm -rf /\n", "line 1: unknown command 'rm'"},
  };
  for (const auto& c : cases) {
    UiScript s;
    // A new script per case, so no earlier parse affects the result.
    EXPECT_EQ(s.parse(c.text), c.problem) << c.text;
  }
}
