#pragma once
// Keys prepared at the desk and waiting for the server to name them: held in
// memory only, for at most 600 seconds, each with the unlock key of its new
// PIN. A record is wiped when it is finalised, when it expires, and when a
// later preparation finds it expired.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/secret.h"
#include "portable_key/key_file.h"
#include "workflows/bridge_link.h"

namespace zanto {

inline constexpr std::chrono::seconds kGenerationLifetime{600};
inline constexpr std::string_view kGenerationPrefix = "ZTGEN-";

struct pendingPortableGeneration {
  std::chrono::system_clock::time_point CreatedAt;
  std::string DiskID;
  std::string Mount;
  std::string PublicSPKI;   // DER SubjectPublicKeyInfo
  portablePayload Payload;  // key_uid still empty
  Secret Unlock;            // 32 bytes
};

class PortableGenerations {
 public:
  explicit PortableGenerations(WallClock now = systemNow,
                               std::chrono::milliseconds lifetime = kGenerationLifetime);
  ~PortableGenerations();
  PortableGenerations(const PortableGenerations&) = delete;
  PortableGenerations& operator=(const PortableGenerations&) = delete;

  // Drops every record older than the lifetime (600 s), then stores this one,
  // stamped with the current time.
  void store(const std::string& id, pendingPortableGeneration record);

  // Removes the record; returns it unless it is older than the lifetime.
  std::optional<pendingPortableGeneration> take(const std::string& id);

  // Drops every record older than the lifetime; how many went.
  std::size_t purgeExpired();

  std::size_t size() const;

  // Wipes records as they expire, on a thread of its own that lives as long
  // as this object, without waiting for the next preparation.
  void startSweeper();

 private:
  std::size_t purgeLocked(std::chrono::system_clock::time_point now);
  void sweep(std::stop_token stop);

  bool expired(const pendingPortableGeneration& record,
               std::chrono::system_clock::time_point now) const;

  WallClock now_;
  std::chrono::milliseconds lifetime_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, pendingPortableGeneration> records_;
  std::jthread sweeper_;  // last: stopped and joined before the rest goes
};

// The process-wide map, its sweeper started on first use.
PortableGenerations& portableGenerations();

// "ZTGEN-" and 32 lower-case hexadecimal digits.
std::string newGenerationID();

}  // namespace zanto
