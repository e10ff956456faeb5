#pragma once
// Notices for the user (the stand-in for the system's user-notification centre): each one is
// written as a log line and posted as kUserNotification on NotificationCenter::shared(), where
// the application shell shows it in its own interface. Any thread; synchronous.

#include <string>

namespace tolvane {

// Notification name and keys (values are std::string).
inline constexpr const char* kUserNotification = "kUserNotification";
inline constexpr const char* kUserNotificationKeyTitle = "title";
inline constexpr const char* kUserNotificationKeyInformativeText = "informativeText";

// Logs "<title>: <informativeText>" and posts kUserNotification.
void deliverUserNotification(const std::string& title, const std::string& informativeText);

}  // namespace tolvane
