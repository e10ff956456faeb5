/*
 * Runs the update check at start and the alerts that follow it. start() reads the settings and, if
 * the last check is over a day old, calls doCheck(). doCheck() stores the time and queues the
 * blocking fetch and parse on queue_. A usable file is posted back to the main loop, where
 * processResult() compares versions and showDialog() hands the alert to ports_.alerts. The alert's
 * callbacks save the suppression and open addresses through openAsync(), which reports back on the
 * main loop; a failed opening gets one delayed retry and then a failure alert. Posted work and
 * timers check a weak pointer to alive_ and do nothing once the check is gone.
 */
#include "engine/app/UpdateCheck.h"

#include <charconv>
#include <ctime>

#include "engine/platform/Log.h"
#include "engine/platform/OpenURL.h"

namespace tolvane {
namespace {

// Blanks and line breaks at both ends go.
std::string trimmed(const std::string& text) {
  const char* kBlanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  // Example: " a b\n" gives "a b"; a text of blanks only gives an empty string.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool isUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit in the text: a lead byte that needs 2 more bytes at i = size - 2
    // fails here.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    static constexpr uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    // Example: the bytes 0xC0 0x80 give point 0, below the 0x80 a two-byte form needs, so the text
    // is rejected.
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string dateText(double seconds) {
  // Fractions of a second are dropped, and the time is printed in UTC.
  const auto whole = static_cast<time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

double systemSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

UpdateCheck::UpdateCheck(MainLoop& mainLoop, Settings& settings, Ports ports)
    : mainLoop_(mainLoop), settings_(settings), ports_(std::move(ports)),
      queue_(std::make_unique<SerialQueue>("UpdateCheck", 16)) {
  // Ports left empty get defaults. The default fetch caps the body at kLargestVersionFile, and
  // parseVersionFile() refuses an answer marked tooLarge.
  if (!ports_.fetch) {
    ports_.fetch = [](const std::string& address) {
      HttpGetOptions options;
      options.maxBodyBytes = kLargestVersionFile;
      return httpGet(address, options);
    };
  }
  if (!ports_.open) ports_.open = [](const std::string& address) { return openURLInBrowser(address); };
  if (!ports_.now) ports_.now = systemSeconds;
}

// Weak pointers to alive_ expire when the members are destroyed. Resetting queue_ here waits for
// queued work while ports_ and the other members still exist.
UpdateCheck::~UpdateCheck() {
  *alive_ = false;
  queue_.reset();
}

bool UpdateCheck::drain() { return queue_->drain(); }

void UpdateCheck::start() {
  lastSuppressedVersion_ = settings_.getString(kSuppressedVersionKey).value_or("");
  lastCheck_ = settings_.getDouble(kLastCheckKey);
  changelogAddress_ = trimmed(settings_.getString(kChangelogAddressKey).value_or(""));
  // Only this address decides whether the check runs. An empty changelog address just removes the
  // help button.
  if (trimmed(settings_.getString(kVersionFileAddressKey).value_or("")).empty()) {
    LogFormat("updatecheck: off, no version file address is set (setting \"%s\")", kVersionFileAddressKey);
    return;
  }
  if (shouldCheck()) doCheck();
}

bool UpdateCheck::shouldCheck() {
  // An absent lastCheck setting makes the check run at once.
  if (!lastCheck_) {
    logLine("updatecheck: no previous date stored, do check");
    return true;
  }
  return longerThanADayAgo(*lastCheck_);
}

bool UpdateCheck::longerThanADayAgo(double dateSeconds) {
  const double now = ports_.now();
  const double seconds = now - dateSeconds;
  LogFormat("updatecheck: seconds since previous check (%s): %f", dateText(now).c_str(), seconds);
  // The test is strictly more than 86400 seconds. A clock set back makes the difference negative,
  // and then no check runs.
  return seconds > kCheckIntervalSeconds;
}

float UpdateCheck::versionNumber(const std::string& version) {
  std::string_view text = version;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Example: " v2.5beta" gives 2.5, since parsing stops at the first letter; "beta" gives 0.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  float value = 0.0f;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  (void)end;
  return error == std::errc() ? value : 0.0f;
}

std::optional<UpdateCheck::VersionFile> UpdateCheck::parseVersionFile(const HttpGetResult& answer, std::string* why) {
  auto fail = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  if (answer.status != 200) return fail(stringFormat("updatecheck: failed to connect to version txt file (status: %ld)", answer.status));
  if (answer.tooLarge)
    return fail(stringFormat("updatecheck: version txt file is larger than %zu bytes; ignored", kLargestVersionFile));
  if (!isUTF8(answer.body)) return fail("updatecheck: failed to get contents of version txt file");
  // The version is the text before the first blank. The address runs to the second blank or to the
  // end, so a trailing line break stays in it and is trimmed wherever the address is used.
  const size_t blank = answer.body.find(' ');
  if (blank == std::string::npos)
    return fail("updatecheck: contents of version txt file does not contain enough elements");
  VersionFile file;
  file.version = answer.body.substr(0, blank);
  const size_t next = answer.body.find(' ', blank + 1);
  file.address = answer.body.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
  // Checked here rather than when the alert's button is pressed: a file that names no version, or
  // an address the browser must not be handed, shows nothing.
  std::string_view number = file.version;
  if (!number.empty() && number.front() == 'v') number.remove_prefix(1);
  if (number.empty() || number.front() < '0' || number.front() > '9')
    return fail("updatecheck: version txt file does not begin with a version number; ignored");
  if (!isWebAddress(trimmed(file.address)))
    return fail("updatecheck: download address in version txt file is not an http or https address; ignored");
  return file;
}

void UpdateCheck::doCheck() {
  logLine("updatecheck: docheck");
  // The time is stored before the fetch, so a failed fetch also waits a day before the next try.
  settings_.setDouble(kLastCheckKey, ports_.now());
  const std::string address = trimmed(settings_.getString(kVersionFileAddressKey).value_or(""));
  const bool queued = queue_->async([this, address, alive = std::weak_ptr<bool>(alive_)] {
    const HttpGetResult answer = ports_.fetch(address);
    std::string why;
    std::optional<VersionFile> file = parseVersionFile(answer, &why);
    if (!file) {
      // Status 0 with an error text means no HTTP answer arrived, so the transport's error is
      // added to the log line.
      if (answer.status == 0 && !answer.error.empty()) why += " (" + answer.error + ")";
      logLine(why);
      return;
    }
    // The parsed words are copied into the posted closure, and the members are written only on the
    // main loop.
    mainLoop_.post([this, alive, file = *file] {
      if (alive.expired()) return;
      currentCheckVersion_ = file.version;
      currentCheckURL_ = file.address;
      processResult();
    });
  });
  if (!queued) logLine("updatecheck: the check could not be queued");
}

void UpdateCheck::processResult() {
  if (versionNumber(currentCheckVersion_) > versionNumber(kOwnVersion)) {
    // Suppression matches the version text exactly, not its number.
    if (currentCheckVersion_ != lastSuppressedVersion_) {
      logLine("updatecheck: will show dialog");
      showDialog();
      return;
    }
    logLine("updatecheck: version from online file is same as suppressed version");
  } else {
    logLine("updatecheck: version from online file is same or lower than current version");
  }
  logLine("updatecheck: will NOT show dialog");
}

void UpdateCheck::showDialog() {
  if (ports_.alerts == nullptr) {
    LogFormat("updatecheck: version %s is available at %s (no window to show it in)", currentCheckVersion_.c_str(),
              trimmed(currentCheckURL_).c_str());
    return;
  }
  UpdateAlertPort::Alert alert;
  alert.message = stringFormat("There is a new version of Tolvane available (%s)", currentCheckVersion_.c_str());
  alert.hasHelp = !changelogAddress_.empty();
  auto alive = std::weak_ptr<bool>(alive_);
  ports_.alerts->showUpdateAlert(
      alert,
      [this, alive](UpdateAlertPort::Closed closed) {
        if (alive.expired()) return;
        // The ticked box is saved whichever way the alert closed, including Not Now and the close
        // box.
        if (closed.suppress) {
          settings_.setString(kSuppressedVersionKey, currentCheckVersion_);
          lastSuppressedVersion_ = currentCheckVersion_;
        }
        const std::string address = trimmed(currentCheckURL_);
        if (closed.button != UpdateAlertPort::Button::kDownload) return;
        // A failed opening is tried once more after kRetryDelay; if that fails too, urlRetry()
        // shows the failure alert.
        openAsync(address, [this, alive, address](bool opened) {
          if (opened || alive.expired()) return;
          mainLoop_.after(kRetryDelay, [this, alive, address] {
            if (!alive.expired()) urlRetry(address);
          });
        });
      },
      [this, alive] {
        if (!alive.expired()) alertShowHelp();
      });
}

void UpdateCheck::alertShowHelp() {
  auto alive = std::weak_ptr<bool>(alive_);
  const std::string address = changelogAddress_;
  openAsync(address, [this, alive, address](bool opened) {
    if (opened || alive.expired()) return;
    // The alert closes (a ticked box still counts) and comes back after the second attempt.
    if (ports_.alerts != nullptr) ports_.alerts->closeUpdateAlert();
    mainLoop_.after(kRetryDelay, [this, alive, address] {
      if (!alive.expired()) urlRetry2(address);
    });
  });
}

void UpdateCheck::urlRetry(const std::string& address) {
  openAsync(address, [this, address](bool opened) {
    if (opened || ports_.alerts == nullptr) return;
    ports_.alerts->showFailureAlert(
        "Could not download new version",
        "The download link could not be opened. Please fetch the latest version from the download page by hand:\n" +
            address);
  });
}

void UpdateCheck::urlRetry2(const std::string& address) {
  openAsync(address, [this, address](bool opened) {
    if (!opened && ports_.alerts != nullptr) {
      ports_.alerts->showFailureAlert(
          "Could not open changelog",
          "The changelog link could not be opened. You can read what is new on the changelog page:\n" + address);
    }
    // The update alert is shown again whatever the second attempt gave. With UpdateAlertWindow, a
    // failure alert queued just before it is shown first.
    showDialog();
  });
}

void UpdateCheck::openAsync(const std::string& address, std::function<void(bool)> done) {
  auto alive = std::weak_ptr<bool>(alive_);
  // done runs only if the check still exists when the post is handled. If the queue refuses the
  // work, done is never called.
  const bool queued = queue_->async([this, address, alive, done = std::move(done)] {
    const bool opened = ports_.open(address);
    mainLoop_.post([alive, done, opened] {
      if (!alive.expired()) done(opened);
    });
  });
  if (!queued) logLine("updatecheck: the address could not be opened: the check's queue is full");
}

}  // namespace tolvane
