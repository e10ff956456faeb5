#pragma once
// Notices for the user (the stand-in for the system's user-notification centre): each one is
// written as a log line and posted as a UserNotice on NotificationCenter::shared(), where the
// application shell shows it in its own interface. Any thread; synchronous.

#include <string>

namespace tolvane {

// The notice for the user.
struct UserNotice {
  static constexpr const char* kName = "kUserNotification";
  std::string title;
  std::string informativeText;
};

// Logs "<title>: <informativeText>" and posts a UserNotice.
void deliverUserNotification(const std::string& title, const std::string& informativeText);

}  // namespace tolvane
