// The standard modal dialog: a title, a width (500 pixels unless given) and
// an optional maximum width, a content area and an action area (shown unless
// turned off). A click outside does not close it; Enter pressed in one of
// its kit fields raises its confirm; Escape closes it only when asked; the
// page behind it is dimmed.
//
//   if (dialog.begin(opts)) {
//     ...fields...
//     if (dialog.beginActions()) { ...buttons... }
//     dialog.end();
//   }
//   if (dialog.takeConfirm()) submit();
//
// And the message box built on it: title, message, "OK" and optionally
// "Cancel"; it reports okay or cancelled and closes.
#pragma once
#include <optional>
#include <string>

namespace q::ui {

struct DialogOptions {
  std::string title;
  float width = 500;
  std::optional<float> maxWidth;
  bool showActions = true;
  bool closeOnEscape = false;
};

class ModalDialog {
 public:
  explicit ModalDialog(std::string id);
  ~ModalDialog();
  ModalDialog(const ModalDialog&) = delete;
  ModalDialog& operator=(const ModalDialog&) = delete;

  void open();
  void close();
  bool isOpen() const { return open_; }

  // Draws the frame when open; the content follows until end().
  bool begin(const DialogOptions& options);
  // Starts the action area; false when the options turn it off (skip the
  // buttons, still call end()).
  bool beginActions();
  void end();

  // Enter was pressed in one of the dialog's fields since the last call.
  bool takeConfirm();
  // Escape closed the dialog since the last call.
  bool takeEscaped();
  // Called by the kit's fields.
  void requestConfirm() { confirm_ = true; }

  const std::string& id() const { return id_; }

 private:
  std::string id_;
  bool open_ = false;
  bool wantOpen_ = false;
  bool confirm_ = false;
  bool escaped_ = false;
  bool showActions_ = true;
  bool inPopup_ = false;
  ModalDialog* outer_ = nullptr;
};

enum class MessageBoxResult { Okay, Cancelled };

class MessageBox {
 public:
  explicit MessageBox(std::string id) : dialog_(std::move(id)) {}
  void open(std::string title, std::string message, bool withCancel = false);
  bool isOpen() const { return dialog_.isOpen(); }
  // Draws it when open; the answer on the frame it was given (then closed).
  std::optional<MessageBoxResult> draw();

 private:
  ModalDialog dialog_;
  std::string title_, message_;
  bool withCancel_ = false;
};

}  // namespace q::ui
