#include "bridge/device_pairing.h"

#include <unistd.h>

#include <atomic>

#include "bridge/bootstrap_files.h"
#include "bridge/embedded_block.h"
#include "bridge/pairing_requests.h"
#include "bridge/remote_config.h"
#include "bridge/transport.h"
#include "browser_api/pairing.h"
#include "core/bridge_state.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/start_options.h"
#include "core/text.h"
#include "core/util.h"
#include "inventory/secure_store.h"
#include "settings/server_url.h"
#include "settings/user_settings.h"

namespace zanto {
namespace {

struct Bootstrap {
  remoteBootstrapConfig config;
  std::string path;  // empty for the embedded record, which is never retired
};

void holdToken(const std::string& token) {
  updateBridge([&](bridgeState& s) {
    s.token = token;
    s.paired = true;
    s.pairingStep = PairingStep::Unknown;
    // What kept the device unpaired is over; the next poll tells the rest.
    s.lastErrorKind = ChannelFault::None;
  });
}

// Where this run leaves pairing, and the kind of failure that left it so.
void pairingEnded(PairingStep step, ChannelFault fault) {
  updateBridge([&](bridgeState& s) {
    s.pairingStep = step;
    s.lastErrorKind = fault;
  });
}

void forgetEverything(const remoteConfig& stored) {
  clearRemotePairing(stored.ServerURL, stored.DeviceUID);
  if (!stored.ServerURL.empty() && !stored.DeviceUID.empty())
    secureStoreDelete(remoteDeviceSecretName(stored.ServerURL, stored.DeviceUID));
  ::unlink(remoteConfigPath().c_str());
}

std::optional<Bootstrap> findBootstrap(const PairingInputs& inputs) {
  if (auto file = loadBootstrapConfig()) return Bootstrap{std::move(file->config), file->path};
  if (!inputs.embeddedBootstrap) return std::nullopt;
  if (auto embedded = inputs.embeddedBootstrap()) {
    logf("EMBEDDED AUTO PAIR CONFIG DETECTED");
    return Bootstrap{std::move(*embedded), {}};
  }
  return std::nullopt;
}

bool unanswered(const Error& e) {
  return e.kind == ErrorKind::Unavailable;
}

// The usable device token kept for this origin, empty when there is none; an
// error when the store did not answer, which says nothing of the token.
Result<std::string> storedToken(const std::string& origin, const std::string& uid) {
  auto item = secureStoreGet(remoteTokenName(origin, uid));
  if (!item && unanswered(item.error())) return fail(item.error());
  if (!item || !item->found || item->bytes.size() < kMinDeviceTokenLength) return std::string();
  // Refused by the server, and still there because the store could not
  // delete it: recovery replaces it.
  if (forgottenDeviceToken(item->bytes)) {
    wipe(item->bytes);
    return std::string();
  }
  // It would travel in three headers: a stored line break would add others.
  if (!visibleASCII(item->bytes)) {
    wipe(item->bytes);
    logf("SERVER TOKEN REFUSED origin=%q - %s", origin, kUnsafeToken);
    return std::string();
  }
  return std::move(item->bytes);
}

// Whether a device token is kept for this origin, under its canonical name
// or under a spelling an earlier version wrote it with (not carried over
// yet); an error when the store did not answer.
Result<bool> holdsDeviceToken(const std::string& origin, const std::string& uid) {
  auto canonical = storedToken(origin, uid);
  if (!canonical) return fail(canonical.error());
  const bool heldThere = !canonical->empty();
  wipe(*canonical);
  if (heldThere) return true;
  for (const auto& spelling : formerOriginSpellings()) {
    if (!sameServerOrigin(spelling, origin)) continue;
    auto item = secureStoreGet(deviceItemNamesAsWritten(spelling, uid).token);
    if (!item && unanswered(item.error())) return fail(item.error());
    const bool held = item && item->found && item->bytes.size() >= kMinDeviceTokenLength;
    if (item) wipe(item->bytes);
    if (held) return true;
  }
  return false;
}

// A turn that cannot know what the store holds changes nothing in it: no
// secret is drawn, no token replaced, no server asked. Said once until the
// store answers again.
std::atomic<bool> deferralLogged{false};
std::atomic<bool> bootstrapDeferralLogged{false};

bool deferTurn(const Error& e) {
  if (!deferralLogged.exchange(true))
    logf(
        "SERVER PAIRING DEFERRED error=%q - trousseau indisponible; rien n'est remplace, "
        "nouvel essai au prochain tour",
        e.message);
  return false;
}

void storeAnswered() {
  deferralLogged = false;
}

void retire(const std::optional<Bootstrap>& bootstrap) {
  if (bootstrap) consumeBootstrapFile(bootstrap->path);
}

// Whether a bootstrap file may decide the server. Once the agent holds a
// device token for its origin, a file naming another origin does so only
// when the desk user chooses it; a refused or unanswered one is set aside.
// The program's own embedded record and the first pairing are not asked. A
// store that cannot say whether a token is held counts as holding one, and
// the file is left as it is until the store answers.
bool mayDecideServer(const Bootstrap& bootstrap, const remoteConfig& stored,
                     const PairingInputs& inputs) {
  const std::string& proposed = bootstrap.config.ServerURL;
  if (bootstrap.path.empty() || stored.ServerURL.empty() || stored.DeviceUID.empty() ||
      sameServerOrigin(proposed, stored.ServerURL))
    return true;
  auto current = normalizeServerURL(stored.ServerURL);
  if (!current) return true;
  auto held = holdsDeviceToken(*current, stored.DeviceUID);
  if (!held) {
    if (!bootstrapDeferralLogged.exchange(true))
      logf("AUTO PAIR BOOTSTRAP DEFERRED file=%q origin=%q current=%q error=%q", bootstrap.path,
           proposed, *current, held.error().message);
    return false;
  }
  bootstrapDeferralLogged = false;
  if (!*held) return true;
  if (bootstrapFileSetAside(bootstrap.path, proposed)) return false;
  const ServerSwitchAnswer answer =
      askServerSwitch(*current, proposed, bootstrap.path, inputs.serverSwitchTimeout);
  if (answer == ServerSwitchAnswer::Switch) {
    logf("AUTO PAIR SERVER CHANGE ACCEPTED file=%q origin=%q previous=%q", bootstrap.path, proposed,
         *current);
    return true;
  }
  setBootstrapFileAside(bootstrap.path, proposed, *current, answer);
  return false;
}

}  // namespace

PairingInputs processPairingInputs() {
  PairingInputs inputs;
  inputs.resetServerPairing = options().resetServerPairing;
  inputs.manualServerPair = options().manualServerPair;
  inputs.embeddedBootstrap = loadEmbeddedBootstrapConfig;
  inputs.console = &standardConsole();
  return inputs;
}

bool ensureRemotePairing() {
  return ensureRemotePairing(processPairingInputs());
}

bool ensureRemotePairing(const PairingInputs& inputs) {
  remoteConfig stored = loadRemoteConfig();
  if (inputs.resetServerPairing) {
    forgetEverything(stored);
    stored = remoteConfig{};
  }

  std::optional<Bootstrap> bootstrap = findBootstrap(inputs);

  const userSettings settings = loadUserServerSettings();
  std::string target;
  if (!settings.ManualServerURL || settings.ServerURL.empty()) {
    if (bootstrap && !mayDecideServer(*bootstrap, stored, inputs)) bootstrap.reset();
    target = bootstrap ? bootstrap->config.ServerURL : stored.ServerURL;
  } else {
    target = settings.ServerURL;
    // A bootstrap for another server than the one chosen by hand is left
    // alone, file included.
    if (bootstrap && !sameServerOrigin(bootstrap->config.ServerURL, target)) bootstrap.reset();
  }

  const std::string uid = stored.DeviceUID.empty() ? newDeviceUID() : stored.DeviceUID;
  if (!visibleASCII(uid)) {
    logf("SERVER CONFIG ERROR %s", kUnsafeDeviceUID);
    return false;
  }
  if (target.empty()) {
    logf(
        "SERVER NOT CONFIGURED - telechargez ZANTO Sorvane depuis la page de connexion ZANTO; "
        "aucune URL ni code ne doit etre saisi manuellement");
    pairingEnded(PairingStep::NotConfigured, ChannelFault::None);
    return false;
  }
  auto normalized = normalizeServerURL(target);
  if (!normalized) {
    logf("SERVER CONFIG ERROR %q", normalized.error().message);
    pairingEnded(PairingStep::NotConfigured, ChannelFault::None);
    return false;
  }
  const std::string origin = std::move(*normalized);
  // Items an earlier version kept under another spelling of this origin.
  std::vector<std::string> formers;
  for (auto& spelling : formerOriginSpellings())
    if (sameServerOrigin(spelling, origin)) formers.push_back(std::move(spelling));
  if (auto saved = saveRemoteConfig(origin, uid, formers); !saved) {
    logf("SERVER CONFIG SAVE ERROR %q", saved.error().message);
    return false;
  }
  if (!settings.ManualServerURL) {
    if (auto saved = saveUserServerSettings(origin, false); !saved)
      logf("SERVER INI SAVE WARNING %q", saved.error().message);
  }
  setPairedOrigin(origin);
  updateBridge([&](bridgeState& s) { s.config = remoteConfig{origin, uid}; });
  registerFormerOriginSpellings();
  if (std::string adopted = adoptFormerSpellings(origin, uid, formers); !adopted.empty())
    logf("SERVER ORIGIN SPELLING ADOPTED old=%q new=%q", adopted, origin);

  Secret secret;
  bool secretExisted = false;
  if (auto got = remoteDeviceSecret(origin, uid)) {
    secret = Secret(std::move(got->secret));
    secretExisted = got->existed;
  } else if (unanswered(got.error())) {
    return deferTurn(got.error());
  } else {
    logf("DEVICE IDENTITY ERROR %q", got.error().message);
  }

  auto kept = storedToken(origin, uid);
  if (!kept) return deferTurn(kept.error());
  storeAnswered();
  if (std::string token = std::move(*kept); !token.empty()) {
    holdToken(token);
    if (!secret.empty()) {
      if (auto registered = remoteRegisterDeviceSecret(origin, uid, token, secret.view());
          !registered)
        logf("DEVICE IDENTITY REGISTER WARNING %q", registered.error().message);
    }
    retire(bootstrap);
    return true;
  }

  // Only a secret the server may already know: one made in this run is not.
  if (secretExisted && !secret.empty()) {
    logf("SERVER PAIRING RECOVERY START origin=%q", origin);
    auto token = remoteRecover(origin, uid, secret.view());
    if (token) {
      holdToken(*token);
      retire(bootstrap);
      logf("SERVER PAIRING RECOVERED origin=%q device=%q", origin, uid);
      return true;
    }
    logf("SERVER PAIRING RECOVERY unavailable error=%q", token.error().message);
  }

  if (bootstrap) {
    if (bootstrap->config.ServerURL != origin) {
      logf("AUTO PAIR ERROR bootstrap server mismatch");
      pairingEnded(PairingStep::Required, ChannelFault::None);
      return false;
    }
    logf("AUTO PAIR START origin=%q", origin);
    ChannelFault fault = ChannelFault::None;
    auto token =
        remotePair(origin, uid, "", bootstrap->config.BootstrapToken, secret.view(), &fault);
    if (!token) {
      logf("AUTO PAIR ERROR origin=%q error=%q", origin, token.error().message);
      pairingEnded(PairingStep::AutoPairing, fault);
      return false;
    }
    holdToken(*token);
    retire(bootstrap);
    logf("AUTO PAIRING OK origin=%q device=%q", origin, uid);
    return true;
  }

  PairingConsole* console = inputs.manualServerPair ? inputs.console : nullptr;
  if (console && !console->ended()) {
    ConsolePairResult typed = consolePair(*console, origin, uid, secret.view());
    if (typed.outcome == ConsolePairOutcome::Paired) {
      holdToken(typed.token);
      logf("SERVER PAIRING OK origin=%q device=%q", origin, uid);
      return true;
    }
    if (typed.outcome == ConsolePairOutcome::Quit) return false;
    logf(
        "SERVER PAIRING CONSOLE CLOSED - entree standard terminee, association manuelle "
        "indisponible");
  }

  // No way to pair left in this run: show the server's reachability and
  // say what the user should do.
  const ServerProbe probe = probeServer(origin);
  pairingEnded(PairingStep::Required, probe.fault);
  logf(
      "SERVER PAIRING REQUIRED origin=%q - ouvrez ZANTO puis telechargez une fois le package "
      "personnalise ZANTO Sorvane; les mises a jour suivantes se re-associeront automatiquement",
      origin);
  return false;
}

}  // namespace zanto
