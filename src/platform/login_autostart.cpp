/*
 * Turns an autostart result into JSON, leaving its error out.
 */
#include "platform/login_autostart.h"

namespace zanto {

OJson toJson(const AutoStartResult& result) {
  OJson out = OJson::object();
  out["enabled"] = result.enabled;
  out["method"] = result.method;
  return out;
}

}  // namespace zanto
