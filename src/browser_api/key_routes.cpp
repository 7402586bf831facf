#include "browser_api/key_routes.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/durable_file.h"
#include "core/log.h"
#include "core/sys_error.h"
#include "core/text.h"
#include "desktop/desk_tasks.h"
#include "http/http_conventions.h"
#include "inventory/scan.h"
#include "media/drives.h"
#include "media/erase.h"
#include "platform/ports.h"
#include "portable_key/key_file.h"

namespace zanto {
namespace {

// Pins the notice's byte count, so an edit of its text that changes the length stops the build
// here.
static_assert(kKeyMediumNotice.size() == 238);

// Two erase requests for one disk run one after the other.
std::mutex& diskLock(const std::string& id) {
  // The guard protects the table alone and is released on return. Entries are not removed, so the
  // reference handed out stays valid while a caller waits on it; the table grows by one mutex for
  // each new disk id.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& slot = locks[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

OJson keysJson(const std::vector<foundKey>& keys) {
  OJson list = OJson::array();
  for (const auto& k : keys) list.push_back(toJson(k));
  return list;
}

}  // namespace

void handleDrives(http::ResponseWriter& w, const http::Request&) {
  auto drives = platform::drives().list();
  if (!drives) return http::fail(w, 500, drives.error());
  std::sort(drives->begin(), drives->end(),
            [](const drive& a, const drive& b) { return a.ID < b.ID; });
  logf("DRIVES detected=%d", drives->size());
  OJson list = OJson::array();
  for (const auto& d : *drives) list.push_back(toJson(d));
  OJson reply = OJson::object();
  reply["drives"] = std::move(list);
  reply["ok"] = true;
  http::writeJSON(w, 200, reply);
}

void handleScan(http::ResponseWriter& w, const http::Request&) {
  auto keys = scanPortableKeys();
  const auto trusted = std::count_if(keys.begin(), keys.end(), [](auto& k) { return k.Trusted; });
  logf("KEY SCAN present=%d trusted=%d", keys.size(), trusted);
  OJson reply = OJson::object();
  reply["keys"] = keysJson(keys);
  reply["ok"] = true;
  reply["present"] = keys.size();
  reply["trusted"] = trusted;
  http::writeJSON(w, 200, reply);
}

void handleFormat(http::ResponseWriter& w, const http::Request& r) {
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc || !(doc->is_object() || doc->is_null())) return http::fail(w, 400, "invalid JSON");
  std::map<std::string, std::string> members;
  if (doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (it->is_null()) {
        members[it.key()];
      } else if (it->is_string()) {
        members[it.key()] = it->get<std::string>();
      } else {
        return http::fail(w, 400, "invalid JSON");
      }
    }
  }
  const std::string diskID = members["disk_id"];
  const std::string confirm = members["confirm"];
  if (diskID.empty() || confirm != "ERASE-" + diskID)
    return http::fail(w, 400, "explicit erase confirmation missing");

  std::lock_guard serial(diskLock(diskID));
  auto target = findDrive(diskID);
  if (!target) return http::fail(w, 400, target.error());
  logf("FORMAT START disk=%q name=%q size=%s", target->ID, target->Name, target->SizeHuman);
  DeskTasks& tasks = deskTasks();
  const std::uint64_t task = tasks.start({.kind = kTaskErase,
                                          .title = eraseTaskTitle(*target),
                                          .step = "Effacement en cours, demandé par la page web"});
  FormatResult erased = formatDrive(*target);
  if (!erased.ok()) {
    const Error& failure = erased.outcome.error();
    logf("FORMAT ERROR disk=%q error=%q", target->ID, failure.message);
    tasks.finish(task, false, "Échec", failure.message);
    return http::fail(w, 500, failure);
  }
  tasks.step(task, "Attente du nouveau volume ZAVORIVA");
  drive result;
  for (int attempt = 0; attempt < 12; ++attempt) {
    if (auto found = findDrive(diskID)) {
      result = *found;
      if (!result.Mount.empty()) break;
    }
    if (attempt < 11) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string message = "Support amovible formaté en exFAT et nommé ZAVORIVA.";
  if (auto out = trimSpace(erased.output); !out.empty()) message += " " + std::string(out);
  logf("FORMAT OK disk=%q mount=%q", target->ID, result.Mount);
  tasks.finish(task, true, "Support effacé : volume ZAVORIVA prêt", "");
  OJson reply = OJson::object();
  reply["drive"] = toJson(result);
  reply["message"] = message;
  reply["ok"] = true;
  http::writeJSON(w, 200, reply);
}

void handleWrite(http::ResponseWriter& w, const http::Request& r) {
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  const std::string diskID = reader.text("disk_id");
  const std::string filename = reader.text("filename");
  const std::string content = reader.text("content");
  if (!reader.ok()) return http::fail(w, 400, "invalid JSON");
  if (!safeKeyFilename(filename) || content.size() < 100 || content.size() > 262144)
    return http::fail(w, 400, "invalid ZANTO key file");
  auto target = findDrive(diskID);
  if (!target) return http::fail(w, 400, target.error());
  if (target->Mount.empty()) return http::fail(w, 400, "drive is not mounted");
  if (auto here = platform::drives().checkMount(*target); !here)
    return http::fail(w, 400, here.error());
  auto payload = decodePortablePayload(content);
  if (!payload || payload->Format != kPortableFormat ||
      !keyFilenameMatchesUID(filename, payload->KeyUID))
    return http::fail(w, 400, "key metadata mismatch");

  const std::string path = joinPath(target->Mount, filename);
  // The key exists only on this medium: "ok" goes to the page only once
  // the file is flushed onto it under its name. Concurrent writes of one
  // key each finish whole, and a link planted on the medium is replaced,
  // never followed. A temporary file of the older fixed name is cleared away.
  ::unlink((path + ".tmp").c_str());
  if (auto ok = writeFileDurably(path, content, 0600); !ok) return http::fail(w, 500, ok.error());
  (void)writeFileDurably(joinPath(target->Mount, "ZANTO-KEY-README.txt"), kKeyMediumNotice, 0644);
  logf("KEY WRITE OK key=%q file=%q mount=%q", payload->KeyUID, filename, target->Mount);
  OJson reply = OJson::object();
  reply["key_uid"] = payload->KeyUID;
  reply["ok"] = true;
  reply["path"] = path;
  http::writeJSON(w, 200, reply);
}

// Returns one key file: the first uid in the page's own order that is present and still parses.
// With A and B accepted and only B on a medium, the reply is B; an empty list ends in the 404.
void handleRead(http::ResponseWriter& w, const http::Request& r) {
  auto doc = decodeFirstJSONValue(r.body);
  if (!doc) return http::fail(w, 400, "invalid JSON");
  MemberReader reader(*doc);
  const auto accepted = reader.textList("accepted_keys");
  if (!reader.ok()) return http::fail(w, 400, "invalid JSON");
  const auto keys = scanPortableKeys();
  const auto byUID = indexByUID(keys);
  for (const auto& uid : accepted) {
    auto it = byUID.find(uid);
    if (it == byUID.end()) continue;
    const foundKey& key = *it->second;
    // The file is read again here, after the scan. If it no longer reads or parses, for example
    // because the medium was pulled out, the next accepted uid is tried.
    auto parsed = parsePortableFile(joinPath(key.Mount, key.Filename));
    if (!parsed) continue;
    logf("KEY READ OK key=%q file=%q mount=%q", key.KeyUID, key.Filename, key.Mount);
    OJson reply = OJson::object();
    reply["content"] = parsed->raw;
    reply["drive_id"] = key.DriveID;
    reply["key_uid"] = key.KeyUID;
    reply["mount"] = key.Mount;
    reply["ok"] = true;
    reply["trusted"] = key.Trusted;
    return http::writeJSON(w, 200, reply);
  }
  logf("KEY READ no matching key on removable media");
  http::fail(w, 404, "no matching ZANTO key detected on removable media");
}

}  // namespace zanto
