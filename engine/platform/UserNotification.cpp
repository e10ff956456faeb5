/*
 * Writes each user notice as one log line, then posts it as a UserNotice on the shared
 * NotificationCenter.
 */
#include "engine/platform/UserNotification.h"

#include "engine/platform/Log.h"
#include "engine/platform/NotificationCenter.h"

namespace tolvane {

void deliverUserNotification(const std::string& title, const std::string& informativeText) {
  LogFormat("%s: %s", title.c_str(), informativeText.c_str());
  NotificationCenter::shared().post(UserNotice{title, informativeText});
}

}  // namespace tolvane
