// Texts from outside (device and browser names, file names, server origins)
// go into the agent's AppleScripts as string literals. Read back with the
// simulated Mac's own AppleScript reader, every form must keep the shape it
// has with harmless texts, and each text must come out exactly as it went in
// (bytes that are not UTF-8 as U+FFFD): no text can end its literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "platform/macos/applescript.h"
#include "script_text.h"

namespace {

using Texts = std::vector<std::string>;
using Form = std::function<std::string(const Texts&)>;

// The text as a script shows it: invalid UTF-8 replaced, nothing else.
std::string asShown(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = zanto::decodeUtf8(text.substr(i));
    if (len == 0) break;
    zanto::appendUtf8(out, r);
    i += len;
  }
  return out;
}

const std::vector<Form>& forms() {
  using namespace zanto;
  static const std::vector<Form> all = {
      [](const Texts& t) { return appleScriptString(t[0]); },
      [](const Texts& t) { return notificationScript(t[0], t[1]); },
      [](const Texts& t) { return hiddenAnswerScript(t[0], t[1]); },
      [](const Texts& t) { return codeDialogScript(t[0], t[1]); },
      [](const Texts& t) { return approvalDialogScript(t[0], t[1]); },
      [](const Texts& t) { return chooseFileScript(t[0]); },
      [](const Texts& t) {
        return buttonsDialogScript(t[0], t[1], {t[2], t[3]}, t[3], t[3]);
      },
      [](const Texts& t) {
        return quitApplicationsScript({t[0], t[1]});
      },
  };
  return all;
}

// Walks a script made with the fuzzed texts beside the same form made with
// placeholders: words and punctuation must match one for one, and where the
// placeholder form has a literal the fuzzed one must hold a text expression
// worth the text that went into that slot.
void compare(const std::string& reference, const std::string& script, const Texts& texts) {
  macsim::TokenCursor ref(macsim::tokenize(reference));
  macsim::TokenCursor got(macsim::tokenize(script));
  const auto& refTokens = ref.tokens();
  for (std::size_t i = 0; i < refTokens.size(); ++i) {
    const macsim::Token& want = refTokens[i];
    if (want.kind == macsim::Token::Text) {
      std::string expected = want.value;
      if (expected.size() == 5 && expected.starts_with("@@") && expected.ends_with("@@"))
        expected = asShown(texts.at(expected[2] - '0'));
      if (got.text() != expected) std::abort();
      continue;
    }
    if (got.done()) std::abort();
    const macsim::Token& seen = got.tokens()[got.position()];
    if (seen.kind != want.kind || seen.value != want.value) std::abort();
    got.step();
  }
  if (!got.done()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the form; the rest, cut at 0xFF bytes, gives the texts.
  const std::size_t form = data[0] % forms().size();
  Texts texts(4);
  std::size_t slot = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF && slot + 1 < texts.size()) {
      ++slot;
      continue;
    }
    texts[slot].push_back(static_cast<char>(data[i]));
  }
  const Texts placeholders = {"@@0@@", "@@1@@", "@@2@@", "@@3@@"};
  try {
    compare(forms()[form](placeholders), forms()[form](texts), texts);
  } catch (const macsim::ScriptError&) {
    std::abort();  // the agent wrote a script that does not read
  }
  return 0;
}
