// The form-control kit shared by the studio and the dashboard: buttons,
// text field (with a password mode and an eye toggle), text area, check box,
// combo box (chips), select, slim form card, hyperlink, spinner, progress
// bar, breadcrumbs, cards and a responsive card grid, context menus.
//
// Every widget is named by an id that joins the current id path ("Login" /
// "password"); with a probe installed it reports itself there each frame.
// Widgets are read-only when the caller says so. Needs a current ImGui
// context; installKit() puts the kit's state into that context.
#pragma once
#include <imgui.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/style.hpp"

namespace q::ui {

class Probe;
class ModalDialog;
class TextureCache;

// What a click on a hyperlink carried; the host decides what it does.
struct HyperlinkClick {
  std::string href;
  std::string target;
  int button = 0;
  bool ctrl = false, shift = false, alt = false, meta = false;
};

// The kit's per-context state. Owned by whoever creates the ImGui context
// (the window, the test harness); installKit() stores a pointer to it in the
// context's io.UserData.
struct KitContext {
  UiFonts fonts;
  Probe* probe = nullptr;
  TextureCache* textures = nullptr;
  std::function<void(const HyperlinkClick&)> onLink;
  // The theme's primary colour (buttons, links, focus).
  ImVec4 primary = ImVec4(0.741f, 0.616f, 0.004f, 1.0f);

  // Kept by the kit.
  std::vector<std::string> path;
  ModalDialog* dialog = nullptr;  // the innermost dialog being drawn
  struct OpenCard {
    ImVec2 start;
    float width;
  };
  std::vector<OpenCard> cards;  // slim form cards being drawn
  std::map<std::string, std::string> drafts;  // half-typed combo box entries
  std::string selectAllFor;  // a field that took the focus and selects its text once active
};

void installKit(KitContext* kit);
// The installed kit; a default one when none is (widgets still draw).
KitContext& kit();

// Joins the current id path with id ("" gives the path itself).
std::string idPath(std::string_view id = {});
// Reports a widget drawn at the last item's rectangle to the probe.
void probeLastItem(std::string_view id, std::string_view kind, std::string_view label, std::string_view value = {},
                   bool enabled = true);

// Pushes an id path segment (and an ImGui id) for its lifetime.
class PathScope {
 public:
  explicit PathScope(std::string_view segment);
  ~PathScope();
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
};

// ---- buttons, text, links

enum class ButtonKind { Flat, Primary, Danger, Ghost };

struct ButtonOptions {
  ButtonKind kind = ButtonKind::Flat;
  bool enabled = true;
  float width = 0;  // 0: fit the label; -1: the rest of the row
};

bool button(std::string_view id, std::string_view label, const ButtonOptions& options = {});
inline bool primaryButton(std::string_view id, std::string_view label, bool enabled = true) {
  return button(id, label, {ButtonKind::Primary, enabled});
}
// The width a button with this label takes (for right-aligned rows).
float buttonWidth(std::string_view label);

// Plain wrapped text, reported to the probe under id.
void text(std::string_view id, std::string_view content, bool muted = false);
// Text in the theme's negative colour (rule messages, form errors).
void errorText(std::string_view id, std::string_view content);
// A heading in the title font.
void heading(std::string_view id, std::string_view content, float scale = 1.0f);

// An underlined link; a click goes to the kit's onLink. True when clicked.
bool hyperlink(std::string_view id, std::string_view label, std::string_view href, std::string_view target = {});

// ---- form fields

struct FieldResult {
  bool changed = false;    // the value was edited this frame
  bool submitted = false;  // Enter was pressed in the field
  bool blurred = false;    // the field lost the keyboard focus
};

struct TextFieldOptions {
  std::string label;        // shown as "{label}:" above the field
  std::string placeholder;  // grey hint while empty
  bool password = false;    // hidden text with an eye toggle
  bool* revealed = nullptr;  // the eye's state; without it the text stays hidden
  bool readOnly = false;
  bool mixed = false;        // several values: empty with the placeholder "Mixed"
  std::string error;         // rule message under the field (field outlined red)
  // Keep the rule message's line even while it is empty, so a rule that
  // appears when the field loses focus does not move what is below it
  // under a pointer that is pressing there.
  bool reserveRuleLine = false;
  float width = -1;          // -1: the rest of the row
  bool focus = false;        // take the keyboard focus this frame
  bool selectAll = false;    // with focus: select the whole text
};

FieldResult textField(std::string_view id, std::string& value, const TextFieldOptions& options = {});

struct TextAreaOptions {
  std::string label;
  float height = 100;
  bool required = false;  // blank text is refused: the rule message shows
  bool readOnly = false;
  float width = -1;
};

FieldResult textArea(std::string_view id, std::string& value, const TextAreaOptions& options = {});
// Whether a text area with these rules takes the text.
bool textAreaAccepts(std::string_view text, bool required);

// A check box; nullopt is "no value". Read-only shows "Yes", "No" or "-".
bool checkBox(std::string_view id, std::string_view label, std::optional<bool>& value, bool readOnly = false);
bool checkBox(std::string_view id, std::string_view label, bool& value, bool readOnly = false);
const char* checkBoxReadOnlyText(const std::optional<bool>& value);

struct ComboBoxOptions {
  std::string label;
  std::string placeholder = "Add...";
  bool readOnly = false;
};

// Free entries shown as chips; Enter adds the typed entry, the chip's cross
// removes it. True when the list changed.
bool comboBox(std::string_view id, std::vector<std::string>& values, const ComboBoxOptions& options = {});
// Adds a trimmed, non-empty entry that is not there yet; true when added.
bool addComboEntry(std::vector<std::string>& values, std::string_view entry);

struct SelectOption {
  std::string value;
  std::string label;
  std::string thumbnailKey;  // texture cache key of a 16-pixel thumbnail, or ""
};

struct SelectOptions {
  std::string label;
  std::string placeholder = "Select...";
  bool readOnly = false;
  bool multiple = false;
  float width = -1;
};

// One chosen value (values holds at most one) or several (multiple).
bool select(std::string_view id, const std::vector<SelectOption>& options, std::vector<std::string>& values,
            const SelectOptions& settings = {});
bool select(std::string_view id, const std::vector<SelectOption>& options, std::string& value,
            const SelectOptions& settings = {});
// The read-only text: the chosen labels joined with ", ", else the placeholder.
std::string selectDisplayText(const std::vector<SelectOption>& options, const std::vector<std::string>& values,
                              std::string_view placeholder);

// ---- layout pieces

// A card with a title, a divider, a body and an action row.
bool beginSlimFormCard(std::string_view id, std::string_view title, float width = 0);
void slimFormCardActions();
void endSlimFormCard();

// Buttons laid out from the right edge of the current row; the index of the
// clicked one.
struct ActionButton {
  std::string id;
  std::string label;
  ButtonKind kind = ButtonKind::Flat;
  bool enabled = true;
};
std::optional<std::size_t> actionRow(const std::vector<ActionButton>& buttons);

// A turning arc; diameter in pixels.
void spinner(std::string_view id, float diameter = 24);
// A bar; fraction 0..1, or negative for an indeterminate sweep.
void progressBar(std::string_view id, float fraction, float width = -1, float height = 6);

// Breadcrumbs separated by chevrons; the last is the current place and not
// clickable. afterCrumb(i) runs right after crumb i (drop targets).
std::optional<std::size_t> breadcrumbs(std::string_view id, const std::vector<std::string>& labels,
                                       const std::function<void(std::size_t)>& afterCrumb = {});

// ---- cards and grids

struct GridLayout {
  int columns = 1;
  float cardWidth = 0;
};
// As many columns as fit cards at least minWidth wide, gap apart; the cards
// stretch to fill the row.
GridLayout gridLayout(float availableWidth, float minWidth = 220, float gap = 16);

class CardGrid {
 public:
  CardGrid(std::string_view id, float minWidth = 220, float gap = 16);
  ~CardGrid();
  // Positions the next card; its width.
  float next();
  const GridLayout& layout() const { return layout_; }

 private:
  GridLayout layout_;
  float gap_;
  int index_ = 0;
  float rowTop_ = 0, rowBottom_ = 0, left_ = 0;
};

struct Card {
  std::string id;
  std::string title;
  std::string subtitle;
  ImTextureID image = nullptr;  // drawn cover-fitted; a placeholder without it
  float imageAspect = 16.0f / 9.0f;
  bool loading = false;   // a spinner over the placeholder
  bool selected = false;
  bool dimmed = false;    // being dragged
  bool dropTarget = false;  // something can be dropped here (outlined)
  std::string icon;       // "folder": a folder card without a picture
  std::string actionLabel;  // a button on the card ("Open"), or ""
};

struct CardEvents {
  bool clicked = false;
  bool rightClicked = false;
  bool hovered = false;
  bool actionClicked = false;
  bool ctrl = false, shift = false;
};

CardEvents card(const Card& card, float width);

// The text cut to fit maxWidth in font, ending with an ellipsis; the text
// itself when it fits. Cuts only between UTF-8 characters.
std::string fitText(ImFont* font, std::string_view text, float maxWidth);

// A right-click menu on the last item; menuItem inside it.
bool beginContextMenu(std::string_view id);
void endContextMenu();
bool menuItem(std::string_view id, std::string_view label, bool enabled = true);
void menuSeparator();

// The pages' top bar across width: its background and bottom line, the
// logo (when given) and "Quillora Studio". Buttons go over it afterwards.
void appToolbar(ImVec2 origin, float width, ImTextureID logo, float height = 56);

// Draws an eye (open, or struck through) centred in the box.
void drawEyeIcon(ImDrawList* dl, ImVec2 center, float size, ImU32 color, bool open);

// Colours of the kit.
ImU32 negativeColor(float alpha = 1.0f);
ImU32 primaryColor(float alpha = 1.0f);

}  // namespace q::ui
