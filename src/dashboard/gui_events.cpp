#include "dashboard/gui_events.h"

#include <limits>
#include <memory>

#include "core/change_signal.h"
#include "core/text.h"
#include "dashboard/gui_token.h"
#include "http/http_conventions.h"

namespace zanto {
namespace {

// The number read at the moment of the reply, not the one the wait began on.
void writeSeq(http::ResponseWriter& w) {
  OJson out = OJson::object();
  out["ok"] = true;
  out["seq"] = guiInventorySeq();
  http::writeJSON(w, 200, out);
}

}  // namespace

std::uint64_t parseEventsSince(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  return overflow ? kMax : value;
}

void handleGUIEvents(http::ResponseWriter& w, const http::Request& r,
                     std::chrono::milliseconds wait) {
  if (!guiRequire(w, r)) return;
  const std::uint64_t since = parseEventsSince(r.queryValue("since"));
  const InventoryWatch watch = watchInventory();
  if (since < watch.seq) return writeSeq(w);

  auto pending = w.defer();
  if (!pending) {
    // A writer that cannot park the request: wait here instead.
    watch.signal->waitFor(wait);
    return writeSeq(w);
  }
  // Whichever ends the wait first withdraws the others: the change, the
  // time limit, or the client going away.
  const std::uint64_t subscription =
      watch.signal->onFire([pending] { pending->complete(writeSeq); });
  auto withdraw = [signal = std::weak_ptr<WakeSignal>(watch.signal), subscription] {
    if (auto s = signal.lock()) s->forget(subscription);
  };
  pending->whenClientGone(withdraw);
  pending->expireAfter(wait, [withdraw](http::ResponseWriter& out) {
    withdraw();
    writeSeq(out);
  });
}

}  // namespace zanto
