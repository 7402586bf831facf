#include "browser_api/pairing.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/command.h"
#include "core/constants.h"
#include "core/durable_file.h"
#include "core/log.h"
#include "core/short_tasks.h"
#include "core/state_dir.h"
#include "core/text.h"
#include "core/util.h"
#include "desktop/desk_lane.h"
#include "http/http_conventions.h"
#include "os/os.h"
#include "os/paths.h"
#include "platform/ports.h"

namespace zanto {
namespace {

pairingState& state() {
  return pairingRecord();
}

CodeNoticeLimiter& codeNotices() {
  static CodeNoticeLimiter n;
  return n;
}

// The notice carries the code: it never goes on an argument list.
void showPairingCode(const std::string& origin, const std::string& code) {
  std::string body = "Code d'appairage pour " + deskText(origin) + " : " + code;
  runOnDesktopLane([body = std::move(body)]() mutable {
    platform::desktop().notify(kProductName, body, true, kNotificationTimeout);
    wipe(body);
  });
}

OJson pairingReply(const std::string& origin, const std::string& token) {
  OJson reply = OJson::object();
  reply["ok"] = true;
  reply["origin"] = origin;
  // Only what is on disk survives a restart; the page is told the truth.
  reply["persistent"] = pairingPersisted();
  reply["token"] = token;
  return reply;
}

// One write at a time, each of the record as it is when the write starts, so
// a retry never puts back an older pairing over a newer one.
std::mutex saveMutex;
std::atomic<bool> persisted{true};
std::atomic<bool> retrying{false};

void startSaveRetry();

// One attempt; the next waits on a timer, holding no thread.
void saveRetryTurn() {
  if (!retryPairingSave()) return shortTasks().submitAfter(kPairingSaveRetry, saveRetryTurn);
  retrying = false;
  // A write that failed after the last round and before this line.
  if (!pairingPersisted()) startSaveRetry();
}

void startSaveRetry() {
  if (retrying.exchange(true)) return;
  shortTasks().submit(saveRetryTurn);
}

}  // namespace

void drawPairingCode() {
  std::string code = randomDigits(6);
  auto& s = state();
  std::unique_lock guard(s.lock);
  s.pairingCode = std::move(code);
}

std::string pairingPath() {
  return statePath("pairing.json");
}

std::optional<PairingCredentials> parsePersistedPairing(std::string_view content) {
  auto doc = decodeWholeJSONValue(content);
  if (!doc) return std::nullopt;
  MemberReader reader(*doc);
  PairingCredentials stored{reader.text("paired_origin"), reader.text("token")};
  if (!reader.ok()) return std::nullopt;
  return stored;
}

bool pairingRecordReadable(std::string_view content) {
  return parsePersistedPairing(content).has_value();
}

// Restores the pairing saved by an earlier run. A file that is missing, does not decode, names an
// invalid origin or holds a token under 32 characters changes nothing in the record, so the page
// can still pair by code.
void loadPersistentPairing() {
  auto raw = readWholeFile(pairingPath());
  if (!raw) return;
  auto stored = parsePersistedPairing(*raw);
  if (!stored) return;
  auto& [origin, token] = *stored;
  if (!http::validOrigin(origin) || token.size() < 32) return;
  {
    auto& s = state();
    std::unique_lock guard(s.lock);
    s.pairedOrigin = origin;
    s.browserToken = token;
  }
  logf("PAIRING RESTORED origin=%q", origin);
}

Status savePersistentPairing() {
  std::lock_guard one(saveMutex);
  Status saved = []() -> Status {
    if (auto ok = ensureStateRoot(); !ok) return ok;
    auto [origin, token] = pairingCredentials();
    OJson doc = OJson::object();
    doc["paired_origin"] = origin;
    doc["token"] = token;
    return writeFileDurably(pairingPath(), encodeJSONIndented(doc), 0600);
  }();
  persisted = saved.has_value();
  return saved;
}

bool pairingPersisted() {
  return persisted;
}

bool retryPairingSave() {
  if (pairingPersisted()) return true;
  if (!savePersistentPairing()) return false;
  logf("PAIRING PERSISTED origin=%q after an earlier failure", pairedOrigin());
  return true;
}

namespace {

std::string statusBody(bool pairedHere, bool pairedOther) {
  OJson reply = OJson::object();
  reply["ok"] = true;
  reply["os"] = std::string(platform::osName());
  reply["paired"] = pairedHere;
  reply["paired_other_origin"] = pairedOther;
  reply["persistent_pairing"] = true;
  reply["port"] = kLocalAPIPort;
  reply["version"] = std::string(kAgentVersion);
  return http::jsonBody(reply);
}

// The reply has three forms (not paired, paired with the asking page,
// paired with another origin), each made once.
std::string_view statusReply(bool pairedHere, bool pairedOther) {
  // Built on first use and kept for the life of the process, so the view returned stays valid.
  // Paired here picks form 1, another origin form 2, no pairing form 0.
  static const std::array<std::string, 3> bodies = {
      statusBody(false, false), statusBody(true, false), statusBody(false, true)};
  return bodies[pairedHere ? 1 : pairedOther ? 2 : 0];
}

}  // namespace

void handleStatus(http::ResponseWriter& w, const http::Request& r) {
  const std::string_view origin = r.headerView("Origin");
  bool paired;
  bool pairedHere;
  bool showable;
  std::string code;
  {
    auto& s = state();
    std::shared_lock guard(s.lock);
    paired = !s.pairedOrigin.empty();
    pairedHere = paired && origin == s.pairedOrigin;
    showable = s.attempts.codeShowable(origin, std::chrono::steady_clock::now());
    if (!pairedHere && showable) code = s.pairingCode;
  }
  const bool pairedOther = paired && !pairedHere;
  logf("BROWSER CONNECTED origin=%q paired_here=%t user_agent=%q", origin, pairedHere,
       r.headerView("User-Agent"));
  if (!pairedHere && !code.empty() && http::validOrigin(origin) &&
      codeNotices().claim(origin, std::chrono::steady_clock::now())) {
    showPairingCode(std::string(origin), code);
  }
  wipe(code);
  http::writeJSONBody(w, 200, statusReply(pairedHere, pairedOther));
}

namespace {

// "45 s", "3 min", "2 h 5 min": how long a refused page waits, rounded up.
std::string waitText(std::chrono::steady_clock::duration wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  if (seconds < 60) return sprintf("%d s", seconds);
  const auto minutes = (seconds + 59) / 60;
  if (minutes < 60) return sprintf("%d min", minutes);
  return sprintf("%d h %d min", minutes / 60, minutes % 60);
}

}  // namespace

void handlePair(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "POST") return http::fail(w, 405, "method refused");
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  std::string code = reader.text("code");
  const std::string bodyOrigin = reader.text("origin");
  if (!reader.ok()) return http::fail(w, 400, "invalid JSON");
  const std::string origin = r.header("Origin");
  if (origin.empty() || origin != bodyOrigin || !http::validOrigin(origin))
    return http::fail(w, 403, "origin mismatch");

  const auto now = std::chrono::steady_clock::now();
  auto& s = state();
  std::unique_lock guard(s.lock);
  const auto verdict = s.attempts.admit(origin, now);
  if (verdict.gate != PairingAttempts::Gate::Open) {
    guard.unlock();
    wipe(code);
    if (verdict.gate == PairingAttempts::Gate::BackingOff) {
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict.retryIn).count();
      logf("PAIRING BACKOFF origin=%q retry_seconds=%d", origin, seconds);
      return http::fail(w, 429,
                        "trop de tentatives d'appairage incorrectes ; un nouveau code sera "
                        "affiché dans " +
                            waitText(verdict.retryIn));
    }
    logf("PAIRING LOCKED origin=%q attempts=%d", origin, verdict.originFailures);
    return http::fail(w, 429,
                      "trop de tentatives d'appairage incorrectes ; relancez ZANTO Sorvane pour "
                      "obtenir un nouveau code");
  }
  if (!s.pairingCode.empty() && constantTimeEqual(code, s.pairingCode)) {
    wipe(code);
    std::string token = randomToken();
    s.browserToken = token;
    s.pairedOrigin = origin;
    s.attempts.succeed(origin);
    guard.unlock();
    const Status saved = savePersistentPairing();
    if (!saved) {
      logf("PAIRING PERSIST ERROR error=%q", saved.error().message);
      startSaveRetry();
    }
    logf("PAIRING OK origin=%q persistent=%t", origin, saved.has_value());
    return http::writeJSON(w, 200, pairingReply(origin, token));
  }
  wipe(code);
  const auto failure = s.attempts.fail(origin, now);
  // Guessing stays bounded: the code has had its tries, and a fresh one
  // opens after the back-off, shown at the desk to the next page that asks.
  if (failure.codeReplaced) s.pairingCode = randomDigits(6);
  guard.unlock();
  if (failure.codeReplaced) codeNotices().clear();
  logf("PAIRING REFUSED origin=%q attempts=%d remaining=%d", origin, failure.originFailures,
       failure.remaining);
  if (failure.codeReplaced) {
    logf("PAIRING CODE REPLACED failures=%d backoff_seconds=%d", PairingAttempts::kPerCode,
         std::chrono::duration_cast<std::chrono::seconds>(failure.backoff).count());
    return http::fail(w, 403,
                      "code d'appairage incorrect ; trop de tentatives : un nouveau code sera "
                      "affiché dans " +
                          waitText(failure.backoff));
  }
  if (failure.remaining > 0) {
    return http::fail(w, 403,
                      sprintf("code d'appairage incorrect ; vérifiez les 6 chiffres (%d "
                              "tentative(s) restante(s))",
                              failure.remaining));
  }
  http::fail(w, 403, "code d'appairage incorrect ; nombre maximal de tentatives atteint");
}

// Gives the paired page its token back without a new code, for instance after the browser lost its
// storage. A body that does not decode and an origin that differs from the header get the same
// answer.
void handleRestore(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "POST") return http::fail(w, 405, "method refused");
  const std::string origin = r.header("Origin");
  auto doc = decodeFirstJSONValue(r.body);
  std::string bodyOrigin;
  bool decoded = doc.has_value();
  if (decoded) {
    MemberReader reader(*doc);
    bodyOrigin = reader.text("origin");
    decoded = reader.ok();
  }
  if (!decoded || bodyOrigin != origin || !http::validOrigin(origin))
    return http::fail(w, 400, "origin mismatch");
  auto [paired, token] = pairingCredentials();
  if (!paired.empty() && !token.empty() && origin == paired) {
    logf("PAIRING RESTORED TO BROWSER origin=%q", origin);
    return http::writeJSON(w, 200, pairingReply(origin, token));
  }
  logf("PAIRING RESTORE REFUSED origin=%q", origin);
  http::fail(w, 403, "this browser origin is not paired");
}

// Decides whether one notice may be shown and, if so, records it. The origin's own minute is
// tested first, then the budget shared by all origins. A refusal records nothing for the origin,
// so it can succeed as soon as the limits allow.
bool CodeNoticeLimiter::claim(std::string_view origin, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  // Entries a minute old no longer hold anything back. They are dropped only once the map passes
  // 256, which spares small maps a walk on each claim.
  if (shown_.size() > 256) {
    std::erase_if(shown_, [&](const auto& kv) { return now - kv.second >= kPerOrigin; });
  }
  auto it = shown_.find(origin);
  if (it != shown_.end() && now - it->second < kPerOrigin) return false;
  // A flood of made-up origins gets no more notices until the minute passes.
  if (it == shown_.end() && shown_.size() >= 1024) return false;
  // Across all origins: a burst, then one per refill interval.
  if (refilled_ == Clock::time_point{}) refilled_ = now;
  // Whole intervals are credited and the remainder is kept: 25 seconds after the last refill earn
  // 2 notices and move the mark on by 20, so the other 5 count towards the next one.
  const auto earned = (now - refilled_) / kRefill;
  if (earned > 0) {
    tokens_ = std::min<std::int64_t>(kBurst, tokens_ + earned);
    refilled_ += earned * kRefill;
  }
  // A full budget gains nothing by waiting, so its interval starts at the claim that takes the
  // first notice from it.
  if (tokens_ == kBurst) refilled_ = now;
  if (tokens_ == 0) return false;
  --tokens_;
  shown_.insert_or_assign(std::string(origin), now);
  return true;
}

void CodeNoticeLimiter::clear() {
  std::lock_guard guard(mutex_);
  shown_.clear();
  tokens_ = kBurst;
  // A zero time makes the next claim start the refill interval at its own time.
  refilled_ = {};
}

void resetPairingForTest(std::string code) {
  auto& s = state();
  std::unique_lock guard(s.lock);
  s.pairedOrigin.clear();
  s.browserToken.clear();
  s.pairingCode = std::move(code);
  s.attempts = PairingAttempts();
  codeNotices().clear();
  persisted = true;
}

}  // namespace zanto
