// What the desktop host offers the app. Its presence marks desktop mode; the
// player and tests boot without one.
#pragma once
#include <string>

namespace q {

class HostApi {
 public:
  virtual ~HostApi() = default;
  // Opens an http, https, mailto or tel URL with the system's handler;
  // false (and a log line saying why) for any other URL.
  virtual bool openUrl(const std::string& url) = 0;
  virtual std::string greet(const std::string& name) { return "Hello, " + name + "! Quillora Studio greets you."; }
};

}  // namespace q
