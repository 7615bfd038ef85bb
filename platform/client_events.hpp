// The platform client's events: those of the ApiClient itself (subscribe on
// ApiClient::events()) and those it and the item operations announce on the
// process-wide bus.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/event_bus.hpp"

namespace q {

// ---- on the ApiClient

struct ClientWebsocketOpen : NoPayload {
  static constexpr std::string_view name = "client:websocketOpen";
};
// The platform accepted the socket's "auth" message.
struct ClientWebsocketAuthenticated : NoPayload {
  static constexpr std::string_view name = "client:websocketAuthenticated";
};
struct ClientWebsocketClosed : NoPayload {
  static constexpr std::string_view name = "client:websocketClosed";
};
struct ClientWebsocketError {
  static constexpr std::string_view name = "client:websocketError";
  std::string error;
  Json toJson() const { return {{"error", error}}; }
};
// A request was answered with 401.
struct ClientUnauthorized : NoPayload {
  static constexpr std::string_view name = "client:unauthorized";
};
// A JSON answer carried `redirect`.
struct ClientRedirect {
  static constexpr std::string_view name = "client:redirect";
  Json redirect;
  Json toJson() const { return {{"redirect", redirect}}; }
};
struct ClientProgress {
  static constexpr std::string_view name = "client:progress";
  std::string type;  // "upload", "download", "done"
  int percent = 0;
  Json toJson() const { return {{"type", type}, {"percent", percent}}; }
};
// A request has run for more than a second.
struct ClientLongRunningOp {
  static constexpr std::string_view name = "client:longRunningOp";
  std::string id;
  std::string opName;
  int percent = 0;
  Json toJson() const { return {{"id", id}, {"name", opName}, {"percent", percent}}; }
};
struct ClientLongRunningOpFinished {
  static constexpr std::string_view name = "client:longRunningOpFinished";
  std::string id;
  Json toJson() const { return {{"id", id}}; }
};

using ApiClientEvents = EventList<ClientWebsocketOpen, ClientWebsocketAuthenticated, ClientWebsocketClosed,
                                  ClientWebsocketError, ClientUnauthorized, ClientRedirect, ClientProgress,
                                  ClientLongRunningOp, ClientLongRunningOpFinished>;

// ---- on the process-wide bus

// A change notice of the update websocket, as the platform sent it.
struct ClientElementUpdate {
  static constexpr std::string_view name = "client:elementUpdate";
  Json message;
  Json toJson() const { return message; }
};
struct ClientFatalError {
  static constexpr std::string_view name = "client:fatalError";
  std::string message;
  Json toJson() const { return {{"message", message}}; }
};
// The answer of the first sign-in step.
struct LoginTwoFactorCode {
  static constexpr std::string_view name = "login.2facode";
  Json result;
  Json toJson() const { return result; }
};
struct JobCreated {
  static constexpr std::string_view name = "job:created";
  Json job;
  Json toJson() const { return job; }
};
struct ItemRename {
  static constexpr std::string_view name = "item:rename";
  std::string id;
  std::string newName;
  std::string oldName;
  Json toJson() const { return {{"id", id}, {"newName", newName}, {"oldName", oldName}}; }
};
// Folders whose content changed (copies, new assets, publishing).
struct FolderChanged {
  static constexpr std::string_view name = "folder:changed";
  std::vector<std::string> folders;
  Json toJson() const { return {{"folders", folders}}; }
};
struct ItemsCopied {
  static constexpr std::string_view name = "items:copied";
  Json pairs;  // [{original, clone}]
  Json toJson() const { return {{"pairs", pairs}}; }
};

// The account's used storage may have changed (an upload, a copy, a
// package): whoever shows the quota reads `me` again.
struct QuotaUpdate : NoPayload {
  static constexpr std::string_view name = "quota:update";
};

using PlatformEvents = EventList<ClientElementUpdate, ClientFatalError, LoginTwoFactorCode, JobCreated, ItemRename,
                                 FolderChanged, ItemsCopied, QuotaUpdate>;

// Emits a request's answer as the event `name` (ApiOptions::emitOnSuccess):
// the catalogue's struct when the name is one of the events above that
// carry an answer, else the answer as the one plain argument (none for a
// binary answer).
void emitAnswerEvent(EventBus& bus, std::string_view name, std::optional<Json> answer);

}  // namespace q
