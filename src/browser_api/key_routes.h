#pragma once
// The paired web page's drive and key-file routes.
#include "http/http_server.h"

namespace zanto {

inline constexpr std::size_t kFormatBodyLimit = 16384;
inline constexpr std::size_t kWriteBodyLimit = 400000;
inline constexpr std::size_t kReadBodyLimit = 65536;

// The notice written beside a key file at the root of its medium.
inline constexpr std::string_view kKeyMediumNotice =
    "ZANTO SECURITY KEY\r\n\r\nDo not edit the .zanto file. The private key is encrypted with "
    "your PIN. A trusted PC/Mac may keep only a protected unlock key in Windows DPAPI or macOS "
    "Keychain; the ZAVORIVA file must still be physically present.\r\n";

void handleDrives(http::ResponseWriter& w, const http::Request& r);
void handleScan(http::ResponseWriter& w, const http::Request& r);
void handleFormat(http::ResponseWriter& w, const http::Request& r);
void handleWrite(http::ResponseWriter& w, const http::Request& r);
void handleRead(http::ResponseWriter& w, const http::Request& r);

}  // namespace zanto
