#pragma once
// The browser guard of the key and drive routes: only the paired origin with
// its browser token gets through.
#include "http/http_server.h"

namespace zanto {

bool authorized(const http::Request& r);
// The route behind the guard; anything else is answered 401 and logged.
http::Handler secured(http::Handler handler);

}  // namespace zanto
