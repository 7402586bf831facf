#include "workflows/portable_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "core/durable_file.h"
#include "core/log.h"
#include "core/text.h"
#include "os/unique_fd.h"
#include "platform/ports.h"

namespace zanto {
namespace {

static_assert(kCompanionText.size() == 101);

// Anything at the path, a dangling link included.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A regular file's content, read without following a link; nothing otherwise.
std::optional<std::string> readRegularFile(const std::string& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= static_cast<off_t>(kPortableDocumentMax)) {
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    if (n == 0) out = std::move(text);
  }
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

Result<std::string> validatePortableMountHint(std::string_view mountHint,
                                              const std::string& volumes) {
  const std::string_view trimmed = trimSpace(mountHint);
  if (trimmed.empty()) return std::string();
  const std::string cleaned = cleanPath(trimmed);
  // The server names macOS paths; the volumes folder may be elsewhere here.
  constexpr std::string_view kMacVolumes = "/Volumes";
  std::string local;
  if (startsWith(cleaned, std::string(kMacVolumes) + "/"))
    local = volumes + cleaned.substr(kMacVolumes.size());
  else if (startsWith(cleaned, volumes + "/"))
    local = cleaned;
  else
    return fail("volume macOS externe invalide");
  if (!isDirectory(local)) return fail("support USB non monte ou retire");
  // /Volumes also holds the link to the start-up disk: a hint through it
  // would put files anywhere on this Mac.
  const std::string realVolumes = realPath(volumes);
  if (realVolumes.empty() || !startsWith(realPath(local), realVolumes + "/"))
    return fail("volume macOS externe invalide");
  return local;
}

Result<drive> resolvePortableDrive(std::string_view diskID, std::string_view mountHint) {
  auto found = findDrive(diskID);
  if (found && !trimSpace(found->Mount).empty() && isDirectory(found->Mount)) return *found;
  auto hint = validatePortableMountHint(mountHint, platform::drives().macVolumesFolder());
  if (!hint) return fail(hint.error());
  if (hint->empty()) {
    if (!found) return fail(found.error());
    return fail("le support USB n'est pas monte; relancez la detection ou reconnectez le support");
  }
  drive target;
  if (found) {
    target = *found;
  } else {
    target.ID = std::string(diskID);
    target.Name = "Support amovible";
  }
  target.Mount = *hint;
  logf("PORTABLE MOUNT FALLBACK disk=%q mount=%q", diskID, *hint);
  return target;
}

Result<std::string> writePortablePayload(std::string_view diskID, std::string_view mountHint,
                                         std::string_view filename, const portablePayload& doc) {
  if (!safeKeyFilename(filename) || !keyFilenameMatchesUID(filename, doc.KeyUID))
    return fail("nom de fichier ZAVORIVA invalide");
  auto target = resolvePortableDrive(diskID, mountHint);
  if (!target) return fail(target.error());
  // The mount point's exact bytes: a volume's name may end in a blank.
  const std::string& mount = target->Mount;
  if (trimSpace(mount).empty()) return fail("support USB non monte");
  const std::string content = encodePortableDocument(doc);
  if (content.size() > kPortableDocumentMax)
    return fail("fichier ZAVORIVA anormalement volumineux");
  const std::string path = joinPath(mount, filename);
  // Another key under this name stays as it is: its sealed private key may
  // exist nowhere else. The same document already there is no conflict.
  // Through a temporary file flushed to the stick, like every key write: a
  // file written in place and cut short would leave no key at all.
  if (pathExists(path)) {
    if (readRegularFile(path) != content)
      return fail(ErrorKind::Exists, std::string(kKeyFileExists));
  } else if (auto written = createFileDurably(path, content, 0600); !written) {
    if (written.error().kind == ErrorKind::Exists)
      return fail(ErrorKind::Exists, std::string(kKeyFileExists));
    return fail(written.error());
  }
  (void)writeFileDurably(joinPath(mount, kCompanionFilename), kCompanionText, 0644);
  return path;
}

}  // namespace zanto
