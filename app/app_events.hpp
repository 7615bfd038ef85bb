// The application's events on the process-wide bus: boot, themes, the
// application store's state, the embedding channel and the desktop host.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/event_bus.hpp"

namespace q {

// ---- boot and themes

// The app has mounted its first page.
struct AppCreated : NoPayload {
  static constexpr std::string_view name = "app:created";
};
struct ThemeChanged {
  static constexpr std::string_view name = "theme:changed";
  std::string theme;
  Json toJson() const { return {{"theme", theme}}; }
};
struct CodeEditorThemeChanged {
  static constexpr std::string_view name = "theme:code:changed";
  std::string theme;
  Json toJson() const { return {{"theme", theme}}; }
};

// ---- the application store

struct SettingsLoaded : NoPayload {
  static constexpr std::string_view name = "settingsLoaded";
};
struct DarkModeUpdate {
  static constexpr std::string_view name = "darkModeUpdate";
  bool on = false;
  Json toJson() const { return {{"on", on}}; }
};
struct ActiveClientNameUpdate {
  static constexpr std::string_view name = "activeClientNameUpdate";
  std::string clientName;
  Json toJson() const { return {{"clientName", clientName}}; }
};
// The signed-in account was read again.
struct PermissionsUpdate : NoPayload {
  static constexpr std::string_view name = "permissionsUpdate";
};
// The account's client changed.
struct ClientUpdate : NoPayload {
  static constexpr std::string_view name = "clientUpdate";
};
struct HomefolderUpdate {
  static constexpr std::string_view name = "homefolderUpdate";
  Json folder;
  Json toJson() const { return {{"folder", folder}}; }
};
struct JailModeChanged {
  static constexpr std::string_view name = "jailMode";
  bool on = false;
  Json toJson() const { return {{"on", on}}; }
};
struct JailMountFolders {
  static constexpr std::string_view name = "jailMountFolders";
  std::vector<std::string> folders;
  Json toJson() const { return {{"folders", folders}}; }
};
struct HelpUrl {
  static constexpr std::string_view name = "helpUrl";
  std::string url;
  Json toJson() const { return {{"url", url}}; }
};

// ---- sent on to the embedding parent (the event name is the message type)

struct CloseRequest : NoPayload {
  static constexpr std::string_view name = "close";
};
struct RouterPush {
  static constexpr std::string_view name = "routerPush";
  Json route;  // a path or a route record
  Json toJson() const { return {{"route", route}}; }
};
struct RouterGoBackOrPush {
  static constexpr std::string_view name = "routerGoBackOrPush";
  Json route;
  Json toJson() const { return {{"route", route}}; }
};

// ---- the desktop host

// The desktop host has started the local platform service again after the
// program that ran it went away; pages that show platform data reload it.
struct LocalServiceTakenOver : NoPayload {
  static constexpr std::string_view name = "localService:takenOver";
};

// Files dropped on the window from the desktop, as local paths.
struct WindowFilesDropped {
  static constexpr std::string_view name = "window:filesDropped";
  std::vector<std::string> paths;
  Json toJson() const { return {{"paths", paths}}; }
};

using AppEvents = EventList<AppCreated, ThemeChanged, CodeEditorThemeChanged, SettingsLoaded, DarkModeUpdate,
                            ActiveClientNameUpdate, PermissionsUpdate, ClientUpdate, HomefolderUpdate, JailModeChanged,
                            JailMountFolders, HelpUrl, CloseRequest, RouterPush, RouterGoBackOrPush,
                            LocalServiceTakenOver, WindowFilesDropped>;

}  // namespace q
