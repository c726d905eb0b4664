/*
 * Enrolls this Mac in an account and later reports, removes or re-keys that enrollment. Adding
 * runs from a requested code through the approval page and polling to a pending computer, which
 * the user then allows or refuses; only allowing it stores the token and connects. Operations on
 * an enrolled Mac first read the token, then end the session and disconnect before they call the
 * service. Replies arrive later, so they check that the model still exists and, for an enrolled
 * Mac, that the device ID is the one they were sent for.
 */
#include <cmath>

#include <fmt/format.h>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanCore/Log.h"

namespace vorlan {

namespace {

constexpr const char* kRevokedNotice =
    "This Mac was removed from your account. Add it again to use it remotely.";
constexpr const char* kRemovedLocallyNotice =
    "Removed from this Mac. If it still appears in your account, remove it there.";

// Matches six ASCII characters whatever the locale, so bytes of multi-byte UTF-8 characters never
// count as space.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string rateLimitedOr(const EnrollmentFailure& failure, const char* otherwise) {
  return failure.error == EnrollmentError::rateLimited ? description(EnrollmentError::rateLimited)
                                                       : otherwise;
}

}  // namespace

// A name made only of spaces comes out empty, and addToAccount refuses to start with an empty
// name.
std::string AgentModel::enrollmentName(const std::string& name) {
  size_t begin = 0, end = name.size();
  while (begin < end && isSpace(static_cast<unsigned char>(name[begin]))) ++begin;
  while (end > begin && isSpace(static_cast<unsigned char>(name[end - 1]))) --end;
  std::string trimmed = name.substr(begin, end - begin);
  // Cut after 80 characters, counting UTF-8 lead bytes, so no sequence is split.
  size_t characters = 0, i = 0;
  // The loop stops at the lead byte of character 81, so the continuation bytes of character 80 are
  // kept. For 81 two-byte characters it breaks at i = 160 and returns the first 160 bytes.
  for (; i < trimmed.size(); ++i) {
    // UTF-8 continuation bytes have the top bits 10; every other byte starts a character.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      if (characters == 80) break;
      ++characters;
    }
  }
  return trimmed.substr(0, i);
}

// Without a device ID the keychain is not asked at all, so callers treat a Mac that is not
// enrolled like one whose token is missing.
std::optional<std::string> AgentModel::currentToken() {
  if (deviceID().empty()) return std::nullopt;
  return deps_.keychain->read(deviceID(), KeychainStore::deviceService);
}

void AgentModel::addToAccount() {
  auto name = enrollmentName(deviceName());
  // One account operation at a time.
  if (enrollmentRunning() || isWorking() || pendingComputer() || isEnrolled() || name.empty()) return;
  isWorking.set(true);
  errorMessage.set(std::nullopt);
  notice.set(std::nullopt);

  // Puts back everything an attempt has set, so that addToAccount can be tried again. The
  // callbacks copy it because they run after this method has returned.
  auto fail = [this](const EnrollmentFailure& failure) {
    pendingCode.set(std::nullopt);
    isWorking.set(false);
    enrollmentTask_ = {};
    log(fmt::format("Vorlan add to account failed: {}", failure.detail()));
    errorMessage.set(failure.sentence());
  };
  auto alive = std::weak_ptr<bool>(alive_);
  // Each attempt has its own handle, and its callbacks keep a copy. A late reply from a cancelled
  // attempt therefore sees its own cancellation and cannot disturb a newer attempt.
  auto flow = TaskHandle::make();
  enrollmentTask_ = flow;
  enrollmentCall_ =
      enrollment_->start(name, [this, alive, flow, name, fail](Outcome<EnrollmentCode> started) {
        if (alive.expired() || flow.isCancelled()) return;
        if (!started.ok()) return fail(started.failure);
        pendingCode.set(*started.value);
        // Waiting for approval can take long, so the working state ends once the code is there.
        // The handle in enrollmentTask_ stays in place until polling succeeds, fails or is
        // cancelled.
        isWorking.set(false);
        openApprovalPage();
        // Takes the place of the finished start call, so cancelAddToAccount now cancels the
        // polling.
        enrollmentCall_ = enrollment_->poll(*started.value,
                                            [this, alive, flow, name, fail](Outcome<EnrolledComputer> done) {
                                              if (alive.expired() || flow.isCancelled()) return;
                                              if (!done.ok()) return fail(done.failure);
                                              pendingCode.set(std::nullopt);
                                              isWorking.set(false);
                                              enrollmentTask_ = {};
                                              // The name captured at the start is passed on, so an
                                              // edit to deviceName during the wait does not change
                                              // what was enrolled.
                                              confirm(*done.value, name);
                                            });
      });
}

void AgentModel::openApprovalPage() {
  if (!pendingCode() || !deps_.openURL) return;
  Url page = deps_.appURL;
  if (page.host.empty()) return;
  auto path = page.path;
  // A base path of "/app" becomes "/app/device", and an empty one becomes "/device".
  if (path.empty() || path.back() != '/') path += '/';
  page.path = path + "device";
  page.query = "user_code=" + percentEncode(pendingCode()->userCode);
  deps_.openURL(page.toString());
}

// Nothing is stored yet: the token exists only in pendingComputer until the user allows it.
void AgentModel::confirm(const EnrolledComputer& computer, const std::string& name) {
  pendingName_ = name;
  // Set before pendingComputer, so whoever reacts to that change gets a countdown from the right
  // start. The monotonic clock keeps it unaffected by changes to the system time.
  confirmationStarted_ = deps_.clock->monotonicNow();
  pendingComputer.set(computer);
  if (deps_.activateMainWindow) deps_.activateMainWindow();
}

void AgentModel::cancelAddToAccount() {
  // Cancelled first, so a reply that arrives during the steps below is ignored.
  enrollmentTask_.cancel();
  enrollmentTask_ = {};
  enrollmentCall_.cancel();
  // The device code must be read before pendingCode is cleared. When no code has arrived yet,
  // there is nothing to cancel at the service.
  if (auto code = pendingCode()) enrollment_->cancel(code->deviceCode);
  pendingCode.set(std::nullopt);
  isWorking.set(false);
}

// Whole seconds left of a ten-second wait that applies only to new accounts. Rounding up keeps the
// result above zero until the wait is over: 2.3 seconds elapsed give ceil(7.7) = 8, 9.1 give 1,
// and 10 or more give 0.
int AgentModel::allowCountdown(std::chrono::steady_clock::time_point at) const {
  auto computer = pendingComputer();
  if (!computer || !computer->newAccount) return 0;
  double elapsed = std::chrono::duration<double>(at - confirmationStarted_).count();
  return std::max(0, static_cast<int>(std::ceil(10.0 - elapsed)));
}

void AgentModel::allowPendingComputer() {
  auto computer = pendingComputer();
  if (!computer) return;
  // A call that comes too early is dropped, not queued; the computer stays pending.
  if (computer->newAccount && allowCountdown(deps_.clock->monotonicNow()) > 0) return;
  pendingComputer.set(std::nullopt);
  finishAddToAccount(*computer, pendingName_);
}

void AgentModel::finishAddToAccount(const EnrolledComputer& computer, const std::string& name) {
  // The token is saved before the model or the settings name the device, because connect() reads
  // it back from the keychain. On failure this Mac stays as it was.
  if (!deps_.keychain->write(computer.deviceToken, computer.deviceID, KeychainStore::deviceService)) {
    // The service forgets a device this computer cannot use.
    enrollment_->remove(computer.deviceID, computer.deviceToken, [](Outcome<Nothing>) {});
    errorMessage.set("Couldn't save this Mac's sign-in key in Keychain. Try again.");
    return;
  }
  deviceID.set(computer.deviceID);
  deviceName.set(name);
  accountEmail.set(computer.accountEmail);
  deps_.settings->setString(SettingsKeys::deviceName, name);
  deps_.settings->setString(SettingsKeys::deviceID, computer.deviceID);
  deps_.settings->setString(SettingsKeys::accountEmail, computer.accountEmail);
  power_->setPaused(remoteAccessPaused());
  power_->setEnrolled(isEnrolled());
  power_->update();
  connect();
}

// The computer stays pending until the service answers, so after a failed report the user can
// still choose again. Without a report, the result of the removal is ignored and the refusal
// completes either way.
void AgentModel::refusePendingComputer(bool reportIt) {
  auto computer = pendingComputer();
  if (!computer || isWorking()) return;
  isWorking.set(true);
  errorMessage.set(std::nullopt);
  auto alive = std::weak_ptr<bool>(alive_);
  auto notAdded = "Not added. " + computer->accountEmail + " can't reach this Mac.";
  if (!reportIt) {
    enrollment_->remove(computer->deviceID, computer->deviceToken,
                        [this, alive, c = *computer, notAdded](Outcome<Nothing>) {
                          if (!alive.expired()) finishRefusal(c, notAdded);
                        });
    return;
  }
  enrollment_->report(
      computer->deviceID, computer->deviceToken, ReportReason::unknownAccount,
      [this, alive, c = *computer, notAdded](Outcome<Nothing> done) {
        if (alive.expired()) return;
        if (done.ok())
          return finishRefusal(c, "Reported. This Mac wasn't added, and Vorlan will review that account.");
        // The service no longer knows this device, so no report was taken: say
        // what did happen.
        if (done.failure.error == EnrollmentError::unauthorized) return finishRefusal(c, notAdded);
        log(fmt::format("Vorlan report failed: {}", done.failure.detail()));
        errorMessage.set(
            rateLimitedOr(done.failure, "Couldn't send the report. Try again, or choose Don't allow."));
        isWorking.set(false);
      });
}

void AgentModel::finishRefusal(const EnrolledComputer& computer, std::string text) {
  // Only the computer that was refused is cleared. If another one is pending by now, it stays and
  // no notice is shown, but the working state still ends.
  if (pendingComputer() == computer) {
    pendingComputer.set(std::nullopt);
    notice.set(std::move(text));
  }
  isWorking.set(false);
}

void AgentModel::report(ReportReason reason) {
  auto token = currentToken();
  if (!token || isWorking()) return;
  isWorking.set(true);
  errorMessage.set(std::nullopt);
  notice.set(std::nullopt);
  // Sent while signaling is still connected, so the viewer can be told before the disconnect
  // below.
  endSession("session.hostStopped", std::nullopt, std::nullopt, true);
  signaling_->disconnect();
  auto alive = std::weak_ptr<bool>(alive_);
  enrollment_->report(deviceID(), *token, reason, [this, alive, id = deviceID()](Outcome<Nothing> done) {
    if (alive.expired()) return;
    // The reply belongs to an earlier enrollment, so the current one is left alone.
    if (deviceID() != id) return isWorking.set(false);
    if (done.ok()) {
      clearEnrollment();
      notice.set("Reported. This Mac was removed from that account, and Vorlan will review it.");
      showingSettings.set(false);
    } else if (done.failure.error == EnrollmentError::unauthorized) {
      // The service had already forgotten this Mac; it took no report.
      clearEnrollment();
      notice.set(kRevokedNotice);
      showingSettings.set(false);
    } else {
      log(fmt::format("Vorlan report failed: {}", done.failure.detail()));
      // This Mac is still enrolled, so it goes back online. The error has to be set afterwards
      // because connect() clears errorMessage.
      connect();
      errorMessage.set(rateLimitedOr(
          done.failure, "Couldn't send the report. Remove this Mac from the account instead, or try again."));
    }
    isWorking.set(false);
  });
}

// Removes the enrollment locally whatever the service answers, unlike report, which keeps it when
// the call fails. The answer only decides which notice is shown.
void AgentModel::removeFromAccount() {
  if (isWorking()) return;
  auto token = currentToken();
  isWorking.set(true);
  errorMessage.set(std::nullopt);
  endSession("session.hostStopped", std::nullopt, std::nullopt, true);
  signaling_->disconnect();
  auto id = deviceID();
  if (!token) {
    // Nothing to tell the service with; forget locally, on the next turn like the call would.
    deps_.executor->post(guarded([id](AgentModel& m) {
      m.isWorking.set(false);
      if (m.deviceID() != id) return;
      m.clearEnrollment();
      m.notice.set(kRemovedLocallyNotice);
    }));
    return;
  }
  auto alive = std::weak_ptr<bool>(alive_);
  enrollment_->remove(id, *token, [this, alive, id](Outcome<Nothing> done) {
    if (alive.expired()) return;
    isWorking.set(false);
    if (deviceID() != id) return;
    clearEnrollment();
    // Unauthorized counts as success here: the service no longer accepts this device, so there is
    // nothing left to remove in the account.
    if (done.ok() || done.failure.error == EnrollmentError::unauthorized) {
      notice.set(std::nullopt);
    } else {
      notice.set(kRemovedLocallyNotice);
    }
  });
}

void AgentModel::replaceCredential() {
  auto token = currentToken();
  if (!token || isWorking()) return;
  isWorking.set(true);
  errorMessage.set(std::nullopt);
  endSession("session.hostStopped", std::nullopt, std::nullopt, true);
  signaling_->disconnect();
  auto alive = std::weak_ptr<bool>(alive_);
  enrollment_->replaceCredential(
      deviceID(), *token, [this, alive, id = deviceID()](Outcome<std::string> done) {
        if (alive.expired()) return;
        // Nested instead of returning early, so the working state ends on each path below,
        // including the one where the device ID has changed.
        if (deviceID() == id) {
          if (done.ok()) {
            if (deps_.keychain->write(*done.value, id, KeychainStore::deviceService)) {
              connect();
            } else {
              // The new token could not be kept, so the enrollment is dropped and the user is told
              // to add this Mac again.
              clearEnrollment();
              errorMessage.set(
                  "Couldn't save the new sign-in key in Keychain. Remove this Mac from your account in the "
                  "browser, then "
                  "add it again.");
            }
          } else if (done.failure.error == EnrollmentError::unauthorized) {
            clearEnrollment();
            errorMessage.set(std::nullopt);
            notice.set(kRevokedNotice);
          } else {
            log(fmt::format("Vorlan credential replacement failed: {}", done.failure.detail()));
            // Nothing was written, so this connects with the token already in the keychain. The
            // error follows because connect() would clear it.
            connect();
            errorMessage.set("Couldn't replace the sign-in key. Try again.");
          }
        }
        isWorking.set(false);
      });
}

// Callers may have ended the session already; endSession then finds no identifier and sends
// nothing. The device name is kept, so it is there for the next enrollment.
void AgentModel::clearEnrollment() {
  endSession("session.hostStopped", std::nullopt, std::nullopt, true);
  signaling_->disconnect();
  // Must come before deviceID is emptied, since the ID is the key of the keychain item.
  if (!deviceID().empty()) deps_.keychain->remove(deviceID(), KeychainStore::deviceService);
  deviceID.set("");
  accountEmail.set("");
  deps_.settings->remove(SettingsKeys::deviceID);
  deps_.settings->remove(SettingsKeys::accountEmail);
  isOnline.set(false);
  power_->setPaused(remoteAccessPaused());
  power_->setEnrolled(isEnrolled());
  power_->update();
}

// Reached from the signaling callback. The service has already dropped the device, so only local
// state is cleared and no removal is requested.
void AgentModel::revoked() {
  clearEnrollment();
  errorMessage.set(std::nullopt);
  notice.set(kRevokedNotice);
}

}  // namespace vorlan
