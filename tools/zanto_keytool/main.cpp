// Developer tool over the portable key code, for interoperability tests.
// Secrets (PIN or unlock key) come on standard input, never in arguments:
// the first line is the secret, everything after its line feed is the
// message to sign, byte for byte.
//
//   zanto_keytool create --uid UID            PIN on stdin; prints the document
//   zanto_keytool derive --file F             PIN on stdin; prints the unlock key
//   zanto_keytool sign --file F [--unlock-b64u]
//                                             PIN (or unlock key) and message on
//                                             stdin; prints the signature
//
// Byte values are printed as base64url. Errors go to standard error with
// status 1; bad usage ends with status 2.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/util.h"
#include "portable_key/crypto.h"
#include "portable_key/key_file.h"

namespace {

using namespace zanto;

struct Options {
  std::string command;
  std::string uid;
  std::string file;
  bool unlockGiven = false;
};

int usage() {
  std::fputs(
      "usage: zanto_keytool create --uid UID\n"
      "       zanto_keytool derive --file FILE\n"
      "       zanto_keytool sign --file FILE [--unlock-b64u]\n"
      "The PIN (or the unlock key) is the first line of standard input.\n",
      stderr);
  return 2;
}

int failWith(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message.c_str());
  return 1;
}

// Standard input split after its first line feed; both parts are wiped by
// the owner.
struct Input {
  std::string secret;
  std::string message;
  ~Input() {
    wipe(secret);
    wipe(message);
  }
};

void readInput(Input& in) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = all.find('\n');
  if (nl == std::string::npos) {
    in.secret = all;
  } else {
    in.secret = all.substr(0, nl);
    in.message = all.substr(nl + 1);
  }
  wipe(all);
  std::fill(std::begin(buf), std::end(buf), '\0');
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

int create(const Options& opt) {
  Input in;
  readInput(in);
  if (in.secret.size() < kMinPinBytes) return failWith(Error("PIN ZAVORIVA trop court"));
  auto key = generatePrivateKey();
  if (!key) return failWith(key.error());
  auto sealed = encryptPortablePrivate(*key, in.secret);
  if (!sealed) return failWith(sealed.error());
  sealed->Payload.KeyUID = opt.uid;
  const std::string doc = encodePortableDocument(sealed->Payload);
  std::fwrite(doc.data(), 1, doc.size(), stdout);
  return 0;
}

// Standard input is read whole before anything can fail: a caller still
// writing it must never meet a closed pipe.
int derive(const Options& opt) {
  Input in;
  readInput(in);
  auto file = parsePortableFile(opt.file);
  if (!file) return failWith(file.error());
  auto unlock = derivePortableUnlock(in.secret, file->payload);
  if (!unlock) return failWith(unlock.error());
  printLine(encodeB64u(*unlock));
  wipe(*unlock);
  return 0;
}

int sign(const Options& opt) {
  Input in;
  readInput(in);
  auto file = parsePortableFile(opt.file);
  if (!file) return failWith(file.error());
  Result<std::string> unlock =
      opt.unlockGiven ? decodeB64u(in.secret) : derivePortableUnlock(in.secret, file->payload);
  if (!unlock) return failWith(unlock.error());
  auto key = decryptPrivateKey(*unlock, file->payload);
  wipe(*unlock);
  if (!key) return failWith(key.error());
  auto signature = signRaw(*key, in.message);
  if (!signature) return failWith(signature.error());
  printLine(encodeB64u(*signature));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options opt;
  opt.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--uid" && i + 1 < argc) {
      opt.uid = argv[++i];
    } else if (arg == "--file" && i + 1 < argc) {
      opt.file = argv[++i];
    } else if (arg == "--unlock-b64u") {
      opt.unlockGiven = true;
    } else {
      return usage();
    }
  }
  if (opt.command == "create" && !opt.uid.empty() && opt.file.empty() && !opt.unlockGiven)
    return create(opt);
  if (opt.command == "derive" && !opt.file.empty() && opt.uid.empty() && !opt.unlockGiven)
    return derive(opt);
  if (opt.command == "sign" && !opt.file.empty() && opt.uid.empty()) return sign(opt);
  return usage();
}
