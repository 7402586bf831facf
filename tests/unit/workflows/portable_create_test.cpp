#include "workflows/portable_create.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/command.h"
#include "core/state_dir.h"
#include "inventory/scan.h"
#include "support/manual_clock.h"
#include "support/test_paths.h"
#include "workflows/portable_drive.h"
#include "workflows/remote_sign.h"
#include "workflows/workflow_env.h"

namespace zanto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Has blanks inside, so a test that adds one in front shows that the ends are trimmed and the
// middle is kept.
constexpr const char* kPin = "desk PIN 2468";
// The origin the bridge reports, and so the one under which a finalised key's trust record is
// looked up.
constexpr const char* kServer = "https://server.example";

// The web page's side, in WebCrypto: unlocks the key file with the PIN (on
// standard input), signs with the private key it finds, and checks its own
// signature and the agent's against the file's public key.
const char* const kWebCryptoCheck = R"JS(
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
const lib = process.argv[1];
const { deriveUnlock, fromB64u, b64u } = await import(lib);
const [file, message, agentSignature] = process.argv.slice(2);
const subtle = webcrypto.subtle;
const enc = new TextEncoder();
const pin = readFileSync(0, 'utf8').split('\n')[0];
const doc = JSON.parse(readFileSync(file, 'utf8'));
const c = doc.crypto;
const unlock = await deriveUnlock(pin, fromB64u(c.salt), c.iterations);
const aes = await subtle.importKey('raw', unlock, 'AES-GCM', false, ['decrypt']);
const plain = await subtle.decrypt(
  { name: 'AES-GCM', iv: fromB64u(c.iv), additionalData: enc.encode(c.aad), tagLength: 128 },
  aes, fromB64u(doc.encrypted_private_jwk));
const jwk = JSON.parse(new TextDecoder().decode(plain));
const ec = { name: 'ECDSA', namedCurve: 'P-256' };
const priv = await subtle.importKey('jwk', jwk, ec, false, ['sign']);
const pub = await subtle.importKey('spki', fromB64u(doc.public_key_spki), ec, false, ['verify']);
const algo = { name: 'ECDSA', hash: 'SHA-256' };
const own = await subtle.sign(algo, priv, enc.encode(message));
console.log(JSON.stringify({
  unlock: b64u(unlock),
  own: await subtle.verify(algo, pub, own, enc.encode(message)),
  agent: await subtle.verify(algo, pub, fromB64u(agentSignature), enc.encode(message)),
}));
)JS";

class PortableCreateTest : public testing::WorkflowEnv {
 protected:
  testing::ManualWallClock clock;
  // Must come after clock, because its initialiser takes a function from it.
  PortableGenerations generations{clock.fn()};
  BridgeLink bridge;
  std::string disk;

  void SetUp() override {
    WorkflowEnv::SetUp();
    bridge.serverOrigin = [] { return std::string(kServer); };
    disk = plugVolume("NEWKEY");
  }
  void answerPins(const std::string& first, const std::string& second) {
    desk().answer(first);
    desk().answer(second);
  }
  Result<PortablePrepareResult> prepare(const std::string& owner = "Anna Berg") {
    return remotePortablePrepare(disk, "", owner, generations);
  }
};

TEST_F(PortableCreateTest, PrepareThenFinalizeWritesATrustedKeyThatWebCryptoOpens) {
  answerPins(kPin, std::string(" ") + kPin);
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_TRUE(std::regex_match(prepared->GenerationID, std::regex("ZTGEN-[0-9a-f]{32}")));
  EXPECT_EQ(prepared->DiskID, disk);
  EXPECT_EQ(prepared->PublicKeySPKI.size(), 122u);
  EXPECT_EQ(toJson(*prepared).dump(), R"({"disk_id":")" + disk + R"(","generation_id":")" +
                                          prepared->GenerationID + R"(","public_key_spki":")" +
                                          prepared->PublicKeySPKI + R"("})");
  auto shown = desk().dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].prompt,
            "Choisissez le PIN de votre ZAVORIVA - Anna Berg (8 caracteres minimum). Ce PIN ne "
            "quittera jamais ce Mac.");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Annuler", "Valider"}));
  EXPECT_EQ(shown[1].prompt, "Confirmez le PIN de votre ZAVORIVA - Anna Berg.");
  EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"Annuler", "Confirmer"}));
  EXPECT_EQ(shown[1].defaultButton, "Confirmer");
  for (auto& d : shown) {
    EXPECT_TRUE(d.hiddenAnswer);
    EXPECT_EQ(d.title, "ZANTO Sorvane");
  }
  EXPECT_EQ(
      notified("ZANTO Sorvane", 1),
      std::vector<std::string>{"Action requise : définissez le PIN de la nouvelle ZANTO KEY."});
  EXPECT_EQ(generations.size(), 1u);

  const std::string uid = "ZANTO-K-246802";
  const std::string filename = "Anna-Berg-" + uid + ".zanto";
  auto done = remotePortableFinalize(prepared->GenerationID, uid, filename, bridge, generations);
  ASSERT_TRUE(done) << done.error().message;
  const std::string path = (volume("NEWKEY") / filename).string();
  EXPECT_EQ(toJson(*done).dump(), R"({"filename":")" + filename + R"(","key_uid":")" + uid +
                                      R"(","path":")" + path + R"(","trusted":true})");
  EXPECT_EQ(generations.size(), 0u);
  EXPECT_EQ(newLinesStarting({"PIN PROMPT", "ZAVORIVA"}),
            (std::vector<std::string>{
                "PIN PROMPT OPEN mode=create disk=\"" + disk + "\" owner=\"Anna Berg\"",
                "PIN PROMPT OK mode=create disk=\"" + disk + "\"",
                "ZAVORIVA GENERATION READY generation=" + prepared->GenerationID + " disk=\"" +
                    disk + "\"",
                "ZAVORIVA CREATED key=\"" + uid + "\" path=\"" + path + "\" store=macOS Keychain",
            }));

  // The key file and its companion.
  EXPECT_EQ(fileMode(path), 0600u);
  const std::string companion = (volume("NEWKEY") / "ZANTO-KEY-README.txt").string();
  EXPECT_EQ(fileMode(companion), 0644u);
  auto text = readWholeFile(companion);
  EXPECT_EQ(text.value_or(""),
            "ZAVORIVA - ZANTO Hardware Security\r\nNe supprimez pas le fichier .zanto. La cle "
            "privee est chiffree.\r\n");
  auto file = parsePortableFile(path);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->payload.KeyUID, uid);
  EXPECT_EQ(file->payload.PublicKeySPKI, prepared->PublicKeySPKI);
  EXPECT_EQ(file->raw, encodePortableDocument(file->payload)) << "the agent's own layout";

  // Trusted under the server's origin, with the unlock key of the PIN.
  auto unlock = derivePortableUnlock(kPin, file->payload);
  ASSERT_TRUE(unlock) << unlock.error().message;
  EXPECT_EQ(trustRecord(uid, kServer), *unlock);
  setPairedOrigin(kServer);
  auto keys = scanPortableKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].Trusted);

  // The agent signs with it without a PIN; WebCrypto opens the file with
  // the PIN and accepts both signatures.
  const std::string challenge = "challenge after creation";
  auto sig = signPortableRemote({uid}, challenge, false);
  ASSERT_TRUE(sig) << sig.error().message;
  CommandOptions node(60s, std::string(kPin) + "\n");
  CommandResult web = runCommand(
      "node",
      {"--input-type=module", "-e", kWebCryptoCheck,
       "file://" + std::string(::zanto::testing::fixturesDir()) + "/../e2e/lib/webkey.mjs", path,
       challenge, sig->Signature},
      node);
  ASSERT_TRUE(web.ok()) << web.outcome.error().message;
  auto verdict = json::parse(web.output);
  EXPECT_EQ(verdict["unlock"], encodeB64u(*unlock));
  EXPECT_EQ(verdict["own"], true);
  EXPECT_EQ(verdict["agent"], true);

  expectNowhere(kPin);
  expectNowhere(encodeStdBase64(*unlock));

  auto again = remotePortableFinalize(prepared->GenerationID, uid, filename, bridge, generations);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "generation ZAVORIVA expiree; recommencez");
}

// The desk follows a key creation as one task: the PIN window open, the key
// made and waiting for the server, then written, or why it failed.
TEST_F(PortableCreateTest, TheCreationIsOneTaskFromThePinWindowToTheWrittenKey) {
  testing::ManualClock taskClock;
  std::vector<std::string> notices;
  DeskTasks tasks(taskClock,
                  [&](const std::string&, const std::string& body) { notices.push_back(body); });
  desk().answer(kPin, 400ms);
  desk().answer(kPin);
  std::optional<Result<PortablePrepareResult>> prepared;
  std::thread preparing(
      [&] { prepared = remotePortablePrepare(disk, "", "Anna Berg", generations, tasks); });
  std::string whileOpen;
  for (int i = 0; i < 400 && whileOpen.empty(); ++i) {
    auto now = tasks.current();
    if (!now.empty()) whileOpen = now[0].Step;
    std::this_thread::sleep_for(5ms);
  }
  preparing.join();
  ASSERT_TRUE(*prepared) << (*prepared).error().message;
  EXPECT_EQ(whileOpen, "Fenêtre PIN ouverte sur ce Mac : choisissez le PIN de la nouvelle clé");
  deskTask waiting = tasks.current().at(0);
  EXPECT_EQ(waiting.Kind, "create");
  EXPECT_EQ(waiting.Title, "Création de la ZANTO KEY de Anna Berg sur « USB DISK »");
  EXPECT_EQ(waiting.State, "running");
  EXPECT_EQ(waiting.Step, "Clé générée : en attente du Centre ZANTO pour l'écrire sur le support");
  EXPECT_TRUE(notices.empty()) << "the PIN notice of the preparation announces it";

  const std::string uid = "ZANTO-K-246803";
  ASSERT_TRUE(remotePortableFinalize((*prepared)->GenerationID, uid, "Anna-Berg-" + uid + ".zanto",
                                     bridge, generations, tasks));
  ASSERT_EQ(tasks.current().size(), 1u) << "the same task goes on";
  EXPECT_EQ(tasks.current()[0].State, "done");
  EXPECT_EQ(notices,
            std::vector<std::string>{"Création de la ZANTO KEY de Anna Berg sur « USB DISK » "
                                     ": ZANTO KEY ZANTO-K-246803 écrite et approuvée sur ce Mac"});

  // A PIN window closed: the task fails with the dialog's own words; a
  // finalisation of a generation that never was fails in a task of its own.
  desk().dismiss();
  ASSERT_FALSE(remotePortablePrepare(disk, "", "", generations, tasks));
  EXPECT_EQ(tasks.current()[0].Title, "Création d'une ZANTO KEY sur « USB DISK »");
  EXPECT_EQ(tasks.current()[0].State, "failed");
  EXPECT_EQ(tasks.current()[0].Message, "creation PIN annulee");
  ASSERT_FALSE(remotePortableFinalize("ZTGEN-none", uid, "Anna-Berg-" + uid + ".zanto", bridge,
                                      generations, tasks));
  EXPECT_EQ(tasks.current()[0].Title, "Écriture de la ZANTO KEY ZANTO-K-246803");
  EXPECT_EQ(tasks.current()[0].Message, "generation ZAVORIVA expiree; recommencez");
}

TEST_F(PortableCreateTest, NewPinRefusals) {
  struct Case {
    std::vector<std::optional<std::string>> answers;  // nothing: the dialog is dismissed
    std::size_t dialogs;
    std::string error;
  };
  const Case cases[] = {
      {{"desk PIN 2468", "desk PIN 2469"}, 2, "les deux PIN ZAVORIVA ne correspondent pas"},
      {{"short1", "short2"}, 2, "les deux PIN ZAVORIVA ne correspondent pas"},
      {{"1234567", " 1234567"}, 2, "le PIN ZAVORIVA doit contenir au moins 8 caracteres"},
      {{std::nullopt}, 1, "creation PIN annulee"},
      {{"desk PIN 2468", std::nullopt}, 2, "confirmation PIN annulee"},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (const auto& a : c.answers) a ? desk().answer(*a) : desk().dismiss();
    auto r = prepare("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    auto d = desk().dialogs();
    EXPECT_EQ(d.size() - shown, c.dialogs);
    EXPECT_EQ(d[shown].prompt,
              "Choisissez le PIN de votre ZAVORIVA (8 caracteres minimum). Ce PIN ne quittera "
              "jamais ce Mac.");
    shown = d.size();
    EXPECT_EQ(generations.size(), 0u);
    EXPECT_EQ(newLinesStarting({"PIN PROMPT ERROR", "ZAVORIVA"}),
              std::vector<std::string>{"PIN PROMPT ERROR mode=create disk=\"" + disk +
                                       "\" error=\"" + c.error + "\""});
  }
}

// Checks the limit from both sides: at exactly 600 seconds a generation can still be finalised, at
// 601 it cannot.
TEST_F(PortableCreateTest, GenerationsLiveSixHundredSeconds) {
  const std::string uid = "ZANTO-K-135791";
  answerPins(kPin, kPin);
  auto a = prepare();
  ASSERT_TRUE(a) << a.error().message;
  clock.at += 600s;
  auto onTime =
      remotePortableFinalize(a->GenerationID, uid, "A-" + uid + ".zanto", bridge, generations);
  EXPECT_TRUE(onTime) << onTime.error().message;

  answerPins(kPin, kPin);
  auto b = prepare();
  ASSERT_TRUE(b) << b.error().message;
  clock.at += 601s;
  auto late =
      remotePortableFinalize(b->GenerationID, uid, "B-" + uid + ".zanto", bridge, generations);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "generation ZAVORIVA expiree; recommencez");
  // The age is checked before anything is written, so a late call leaves no file on the drive.
  EXPECT_FALSE(fs::exists(volume("NEWKEY") / ("B-" + uid + ".zanto")));
  EXPECT_EQ(generations.size(), 0u) << "consumed";

  // An expired record goes when a new one is stored, or when purged.
  answerPins(kPin, kPin);
  // Counting from this prepare, the second record is stored at 400 seconds and the third at 601.
  // Storing the third drops the first, which is 601 seconds old, and keeps the second at 201, so
  // two remain. Another 400 seconds make those 601 and 400 old, and the purge removes one.
  ASSERT_TRUE(prepare());
  clock.at += 400s;
  answerPins(kPin, kPin);
  ASSERT_TRUE(prepare());
  clock.at += 201s;
  answerPins(kPin, kPin);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(generations.size(), 2u);
  clock.at += 400s;
  EXPECT_EQ(generations.purgeExpired(), 1u);
  EXPECT_EQ(generations.size(), 1u);
}

// Uses the real clock and a lifetime of 20 milliseconds, since the sweeper works on a thread of
// its own and has to see time pass.
TEST(PortableGenerationsSweeper, WipesRecordsAsTheyExpire) {
  PortableGenerations generations(systemNow, 20ms);
  generations.startSweeper();
  generations.store("ZTGEN-a", pendingPortableGeneration{});
  // The sweeper removes it without a further call; waiting is bounded.
  for (int i = 0; i < 1000 && generations.size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(generations.size(), 0u);
}

TEST_F(PortableCreateTest, FinalizeRefusals) {
  const std::string uid = "ZANTO-K-112233";
  answerPins(kPin, kPin);
  auto g = prepare();
  ASSERT_TRUE(g);
  // A missing member leaves the generation in place.
  for (auto [id, key, name] : {std::tuple<std::string, std::string, std::string>{"", uid, "x"},
                               {g->GenerationID, "", "x"},
                               {g->GenerationID, uid, ""}}) {
    auto r = remotePortableFinalize(id, key, name, bridge, generations);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "finalisation ZAVORIVA incomplete");
  }
  EXPECT_EQ(generations.size(), 1u);
  // A name that does not end in the UID consumes it.
  auto r = remotePortableFinalize(g->GenerationID, uid, "Anna-ZANTO-K-112234.zanto", bridge,
                                  generations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nom de fichier ZAVORIVA invalide");
  EXPECT_EQ(generations.size(), 0u);

  // A Keychain that refuses the record leaves the file written, untrusted.
  answerPins(kPin, kPin);
  g = prepare();
  ASSERT_TRUE(g);
  secrets().failWrites("User interaction is not allowed.");
  r = remotePortableFinalize(g->GenerationID, uid, "Anna-" + uid + ".zanto", bridge, generations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "fichier cree mais approbation locale impossible: User interaction is not allowed.");
  const fs::path written = volume("NEWKEY") / ("Anna-" + uid + ".zanto");
  EXPECT_TRUE(fs::exists(written));

  // A second key under the same name never replaces the first: its sealed
  // private key may exist nowhere else. Refused before anything is stored.
  secrets().failWrites(std::nullopt);
  const std::string first = readWholeFile(written.string()).value_or(std::string());
  answerPins(kPin, kPin);
  g = prepare();
  ASSERT_TRUE(g);
  r = remotePortableFinalize(g->GenerationID, uid, "Anna-" + uid + ".zanto", bridge, generations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kKeyFileExists);
  EXPECT_EQ(r.error().kind, ErrorKind::Exists);
  EXPECT_EQ(readWholeFile(written.string()).value_or(std::string()), first);
  EXPECT_TRUE(trustRecord(uid, kServer).empty());
  // The same document written again is no conflict.
  auto doc = decodePortablePayload(first);
  ASSERT_TRUE(doc);
  auto again = writePortablePayload(disk, "", "Anna-" + uid + ".zanto", *doc);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(readWholeFile(written.string()).value_or(std::string()), first);
  fs::remove(written);

  // Without a server origin, trust goes under the paired origin.
  answerPins(kPin, kPin);
  g = prepare();
  ASSERT_TRUE(g);
  r = remotePortableFinalize(g->GenerationID, uid, "Anna-" + uid + ".zanto", BridgeLink{},
                             generations);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(trustRecord(uid, kOrigin).size(), 32u);

  // The medium gone: the write fails and the generation is consumed.
  answerPins(kPin, kPin);
  g = prepare();
  ASSERT_TRUE(g);
  drives().unplug(disk);
  r = remotePortableFinalize(g->GenerationID, uid, "Anna-" + uid + ".zanto", bridge, generations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "support USB non monte ou retire");
  EXPECT_EQ(generations.size(), 0u);
}

TEST_F(PortableCreateTest, DriveResolution) {
  const std::string unmounted = plug({.volumes = {"ASIDE"}, .mounted = false});
  fs::create_directories(volume("LOOSE"));
  fs::create_directories(home() + "/outside");
  fs::create_symlink(home() + "/outside", volume("Elsewhere"));
  struct Case {
    std::string disk, hint, error, mount;  // mount: expected when no error
  };
  const std::string notMounted =
      "le support USB n'est pas monte; relancez la detection ou reconnectez le support";
  const Case cases[] = {
      {disk, "", "", volume("NEWKEY").string()},
      {disk, "/Volumes/LOOSE", "", volume("NEWKEY").string()},  // a mounted drive wins
      {unmounted, "", notMounted, ""},
      {unmounted, " /Volumes/LOOSE/ ", "", volume("LOOSE").string()},
      {"/dev/disk77", "/Volumes/./LOOSE", "", volume("LOOSE").string()},
      {"/dev/disk77", "", "removable drive not found or no longer removable", ""},
      {unmounted, "/tmp", "volume macOS externe invalide", ""},
      {unmounted, "/Volumes/../tmp", "volume macOS externe invalide", ""},
      {unmounted, "/Volumes", "volume macOS externe invalide", ""},
      {unmounted, "/Volumes/GONE", "support USB non monte ou retire", ""},
      {unmounted, "/Volumes/Elsewhere", "volume macOS externe invalide", ""},
      {unmounted, "/Volumes/Macintosh HD", "volume macOS externe invalide", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk + " " + c.hint);
    auto r = resolvePortableDrive(c.disk, c.hint);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->Mount, c.mount);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto fallback = resolvePortableDrive("/dev/disk77", "/Volumes/LOOSE");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Name, "Support amovible");
  EXPECT_EQ(fallback->ID, "/dev/disk77");
  EXPECT_EQ(
      newLinesStarting({"PORTABLE"}).back(),
      "PORTABLE MOUNT FALLBACK disk=\"/dev/disk77\" mount=\"" + volume("LOOSE").string() + "\"");

  // Preparation refuses before any dialog.
  auto r = remotePortablePrepare("", "", "Anna", generations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "support USB non selectionne");
  r = remotePortablePrepare(unmounted, "", "Anna", generations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, notMounted);
  EXPECT_TRUE(desk().dialogs().empty());
}

// Trimming the mount path would turn "KEYS " into "KEYS" and write the key to the wrong stick.
// With both plugged in, such a mistake would succeed without an error, so the test looks at both
// folders.
TEST_F(PortableCreateTest, KeyLandsOnTheStickWhoseNameEndsInABlank) {
  // A second stick bears the name without the blank: it must get nothing.
  plugVolume("KEYS");
  disk = plugVolume("KEYS ");
  answerPins(kPin, kPin);
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  const std::string uid = "ZANTO-K-246803";
  const std::string filename = "Anna-Berg-" + uid + ".zanto";
  auto done = remotePortableFinalize(prepared->GenerationID, uid, filename, bridge, generations);
  ASSERT_TRUE(done) << done.error().message;
  // The reported path must keep the blank too, as callers have no other way to tell the two sticks
  // apart by name.
  EXPECT_EQ(done->Path, (volume("KEYS ") / filename).string());
  EXPECT_TRUE(fs::exists(volume("KEYS ") / filename));
  EXPECT_FALSE(fs::exists(volume("KEYS") / filename));
}

}  // namespace
}  // namespace zanto
