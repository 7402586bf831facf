#include "workflows/mobile_sign.h"

#include "core/log.h"
#include "core/server_tree.h"
#include "core/text.h"
#include "inventory/observer.h"
#include "workflows/mobile_prompts.h"
#include "workflows/mobile_verify.h"

namespace zanto {
namespace {

// The code prompt shows this number as the total in its "Tentative" line, so the two must change
// together.
constexpr int kCodeAttempts = 3;
// Whole seconds beyond this are out of the clock's range (year 2262).
constexpr std::int64_t kLatestUnix = 9'000'000'000;

using TimePoint = std::chrono::system_clock::time_point;

TimePoint expiry(std::int64_t unixSeconds, TimePoint fallback) {
  // Zero or a negative time counts as not given, and the caller's default window applies.
  if (unixSeconds <= 0) return fallback;
  // Even on a clock that counts nanoseconds, 9,000,000,000 seconds make 9.0e18 ticks, under the
  // signed 64-bit limit of about 9.22e18. A larger value from the payload could overflow in the
  // conversion.
  return TimePoint(std::chrono::seconds(std::min(unixSeconds, kLatestUnix)));
}

bool fromPhoneOrTablet(std::string_view platform) {
  const std::string_view p = trimSpace(platform);
  // The match is exact apart from outer blanks: "ios" is refused.
  return p == "iOS" || p == "iPadOS" || p == "Android";
}

}  // namespace

MobileSignRequest readMobileSignPayload(const OJson& payload) {
  MobileSignRequest r;
  r.RequestPlatform = treeText(payload, "request_platform");
  r.AcceptedKeys = treeTextList(payload, "accepted_keys");
  r.Message = treeText(payload, "message");
  r.VerificationCode = treeText(payload, "verification_code");
  r.RequestDevice = treeText(payload, "request_device");
  r.RequestBrowser = treeText(payload, "request_browser");
  r.RequestIP = treeText(payload, "request_ip");
  r.CodeExpiresUnix = treeInteger(payload, "code_expires_unix");
  r.RequestExpiresUnix = treeInteger(payload, "request_expires_unix");
  return r;
}

OJson toJson(const MobileSignResult& result) {
  OJson out = toJson(result.Signed);
  out["code_match_verified"] = result.CodeMatchVerified;
  out["mobile_approved"] = result.MobileApproved;
  // The two members were added after the signature's own, so the whole object is sorted again.
  return sortedMembers(std::move(out));
}

Result<MobileSignResult> mobileSign(std::int64_t commandID, const MobileSignRequest& request,
                                    const BridgeLink& bridge, PendingApproval& pending) {
  if (!fromPhoneOrTablet(request.RequestPlatform))
    return fail(
        "commande mobile_sign refusee : la demande ne provient pas d'un smartphone ou d'une "
        "tablette");
  if (request.AcceptedKeys.size() != 1)
    return fail("demande mobile invalide : une seule ZANTO KEY doit etre selectionnee");
  const std::string& key = request.AcceptedKeys.front();
  if (trimSpace(key).empty())
    return fail("demande mobile invalide : une seule ZANTO KEY doit etre selectionnee");
  if (!trimSpace(request.VerificationCode).empty())
    return fail(
        "demande mobile refusee : le code de validation ne doit jamais etre transmis a Sorvane");
  // Refused now rather than after the desk user has typed the code and
  // approved: nothing could be signed, or the code could not be checked.
  if (request.Message.empty()) return fail("demande de signature invalide");
  if (commandID <= 0) return fail("canal ZANTO indisponible pour verifier le code");
  const std::string& device = request.RequestDevice;
  const std::string& browser = request.RequestBrowser;
  const std::string& ip = request.RequestIP;
  const TimePoint now = pending.now();
  const TimePoint codeEnd = expiry(request.CodeExpiresUnix, now + kMobileCodeWindow);
  const TimePoint requestEnd = expiry(request.RequestExpiresUnix, now + kMobileRequestWindow);

  pending.set(commandID, device, browser, ip, key, codeEnd, requestEnd);
  // The dashboard never keeps a request that has ended, however it ended.
  struct ClearOnExit {
    PendingApproval& pending;
    std::int64_t id;
    ~ClearOnExit() { pending.clear(id); }
  } clearOnExit{pending, commandID};

  notifyKeyEvent("Approbation ZANTO requise",
                 sprintf("%s demande une connexion. Saisissez dans Sorvane le code a 6 chiffres "
                         "affiche sur l'appareil demandeur.",
                         trimSpace(deskText(device))));
  for (int attempt = 1; attempt <= kCodeAttempts; ++attempt) {
    auto code = mobileApprovalCodePrompt(device, browser, ip, key, attempt);
    if (!code) return fail(code.error());
    auto verdict = remoteVerifyMobileCode(commandID, *code, bridge);
    if (!verdict) return fail(verdict.error());
    if (verdict->Verified) {
      logf("MOBILE CODE MATCH VERIFIED key=%q", key);
      pending.setStage(commandID, "confirm");
      auto approved = mobileApprovalConfirmPrompt(device, browser, ip, key);
      if (!approved) return fail(approved.error());
      if (!*approved) {
        logf("MOBILE APPROVAL REFUSED key=%q", key);
        return fail("connexion mobile refusee sur le poste ZANTO Sorvane");
      }
      logf("MOBILE APPROVAL ACCEPTED key=%q", key);
      auto signedResult = signPortableRemote({key}, request.Message, true);
      if (!signedResult) return fail(signedResult.error());
      return MobileSignResult{std::move(*signedResult), true, true};
    }
    if (verdict->Expired)
      return fail("code ZANTO expire : recommencez la demande depuis le mobile");
    if (verdict->Locked || verdict->RemainingAttempts <= 0)
      return fail("code ZANTO refuse : nombre maximal de tentatives atteint");
    notifyKeyEvent("ZANTO Sorvane", sprintf("Code incorrect. %d tentative(s) restante(s).",
                                            verdict->RemainingAttempts));
  }
  return fail("code ZANTO non verifie");
}

Result<MobileSignResult> remoteMobileSign(std::int64_t commandID, const OJson& payload,
                                          const BridgeLink& bridge, PendingApproval& pending) {
  return mobileSign(commandID, readMobileSignPayload(payload), bridge, pending);
}

}  // namespace zanto
