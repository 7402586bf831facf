// Formats the compiler must refuse: built once per case with -DCASE=N, each
// build but the first expected to fail.
#include "core/log.h"
#include "core/text_format.h"

namespace zanto {

void formatChecks() {
#if CASE == 0
  // Every verb with its value, flags, width and precision: this one builds.
  logf("%s %d %v %t %x %w %q %.1f %02d %-3s 100%%", "a", 1, 2u, true, 255, Error("e"), "q", 1.5, 7,
       "b");
  (void)sprintf("%s=%d", "n", 3);
#elif CASE == 1
  logf("PAIRING OK origin=%q persistent=%t", "https://a");  // a value missing
#elif CASE == 2
  logf("SERVER CONNECTED", 1);  // a value too many
#elif CASE == 3
  logf("size=%y", 1);  // no such verb
#elif CASE == 4
  (void)sprintf("%d %s", 1);  // sprintf is checked the same way
#elif CASE == 5
  logf("ends inside a verb %.", 1);
#endif
}

}  // namespace zanto
