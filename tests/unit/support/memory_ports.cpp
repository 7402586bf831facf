#include "support/memory_ports.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/command.h"
#include "core/text.h"
#include "core/util.h"

namespace zanto::testing {

namespace fs = std::filesystem;

// --- drives ----------------------------------------------------------------

MemoryDrives::MemoryDrives(std::string volumesFolder) : folder_(std::move(volumesFolder)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // The start-up volume, as every Mac shows it there: no stick of the drives.
  fs::create_directory_symlink("/", joinPath(folder_, "Macintosh HD"), ec);
}

MemoryDrives::Stick* MemoryDrives::find(const std::string& id) {
  for (auto& s : sticks_)
    if (s.id == id) return &s;
  return nullptr;
}

const MemoryDrives::Stick* MemoryDrives::find(const std::string& id) const {
  for (const auto& s : sticks_)
    if (s.id == id) return &s;
  return nullptr;
}

std::string MemoryDrives::freeFolder(const std::string& label) const {
  std::string path = joinPath(folder_, label);
  for (int n = 1; fs::exists(path); ++n) path = joinPath(folder_, label + " " + std::to_string(n));
  return path;
}

void MemoryDrives::mountLocked(Volume& v) {
  if (!v.mount.empty()) return;
  v.mount = freeFolder(v.label);
  std::error_code ec;
  if (!v.aside.empty() && fs::exists(v.aside)) {
    fs::rename(v.aside, v.mount, ec);
  } else {
    fs::create_directories(v.mount, ec);
  }
  v.aside.clear();
}

void MemoryDrives::unmountLocked(Volume& v) {
  if (v.mount.empty()) return;
  v.aside = folder_ + ".aside/" + baseName(v.id);
  std::error_code ec;
  fs::create_directories(fs::path(v.aside).parent_path(), ec);
  fs::remove_all(v.aside, ec);
  fs::rename(v.mount, v.aside, ec);
  v.mount.clear();
}

std::string MemoryDrives::plug(const NewStick& shape) {
  std::lock_guard lock(mutex_);
  Stick s;
  // The lowest free number from 4, as a Mac gives them.
  int n = 4;
  while (find("/dev/disk" + std::to_string(n))) ++n;
  s.id = "/dev/disk" + std::to_string(n);
  s.shape = shape;
  // Partition 1 is the EFI one the system keeps for itself, as on a Mac.
  int partition = 2;
  for (const auto& label : shape.volumes) {
    Volume v{s.id + "s" + std::to_string(partition++), label, {}, {}};
    if (shape.mounted) {
      mountLocked(v);
    } else {
      v.aside = folder_ + ".aside/" + baseName(v.id);
      std::error_code ec;
      fs::create_directories(v.aside, ec);
    }
    s.volumes.push_back(std::move(v));
  }
  sticks_.push_back(std::move(s));
  return sticks_.back().id;
}

void MemoryDrives::unplug(const std::string& id) {
  std::lock_guard lock(mutex_);
  Stick* s = find(id);
  if (!s) return;
  std::error_code ec;
  for (const auto& v : s->volumes) {
    if (!v.mount.empty()) fs::remove_all(v.mount, ec);
    if (!v.aside.empty()) fs::remove_all(v.aside, ec);
  }
  std::erase_if(sticks_, [&](const Stick& x) { return x.id == id; });
}

std::string MemoryDrives::mountOf(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const Stick* s = find(id);
  if (!s) return {};
  for (const auto& v : s->volumes)
    if (!v.mount.empty()) return v.mount;
  return {};
}

void MemoryDrives::setMounted(const std::string& id, bool mounted) {
  std::lock_guard lock(mutex_);
  if (Stick* s = find(id))
    for (auto& v : s->volumes) mounted ? mountLocked(v) : unmountLocked(v);
}

void MemoryDrives::failListing(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  listError_ = std::move(message);
}

void MemoryDrives::failVolumes(const std::string& id, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (Stick* s = find(id)) s->volumesError = std::move(message);
}

void MemoryDrives::failErase(const std::string& id, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (Stick* s = find(id)) s->eraseError = std::move(message);
}

std::vector<std::string> MemoryDrives::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryDrives::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void MemoryDrives::record(std::string call) {
  calls_.push_back(std::move(call));
}

drive MemoryDrives::describe(const Stick& s) const {
  drive d;
  d.ID = s.id;
  d.Name = s.shape.name;
  d.Serial = s.shape.serial;
  d.Size = s.shape.size;
  d.SizeHuman = humanSize(s.shape.size);
  for (const auto& v : s.volumes)
    if (!v.mount.empty()) {
      d.Mount = v.mount;
      break;
    }
  return d;
}

Result<std::vector<drive>> MemoryDrives::list() {
  std::lock_guard lock(mutex_);
  record("list");
  if (listError_) return fail(*listError_);
  std::vector<drive> out;
  for (const auto& s : sticks_) out.push_back(describe(s));
  return out;
}

std::vector<scanMount> MemoryDrives::scanMounts(const std::optional<std::vector<drive>>* listed) {
  std::lock_guard lock(mutex_);
  record("scanMounts");
  std::vector<scanMount> out;
  for (const auto& s : sticks_)
    for (const auto& v : s.volumes)
      if (!v.mount.empty()) out.push_back({s.id, v.mount});
  (void)listed;  // every volume here is on a listed stick
  return out;
}

Status MemoryDrives::checkMount(const drive& d) {
  std::lock_guard lock(mutex_);
  record("checkMount " + d.ID);
  if (const Stick* s = find(d.ID))
    for (const auto& v : s->volumes)
      if (!v.mount.empty() && v.mount == d.Mount) return {};
  return fail("mounted volume does not belong to the chosen drive");
}

Result<std::vector<diskVolume>> MemoryDrives::volumes(const drive& d) {
  std::lock_guard lock(mutex_);
  record("volumes " + d.ID);
  const Stick* s = find(d.ID);
  if (!s) return fail(ErrorKind::NotFound, "Could not find disk: " + d.ID);
  if (s->volumesError) return fail(*s->volumesError);
  std::vector<diskVolume> out;
  for (const auto& v : s->volumes) out.push_back({v.id, v.mount, true});
  return out;
}

FormatResult MemoryDrives::erase(const drive& d) {
  std::lock_guard lock(mutex_);
  record("erase " + d.ID);
  Stick* s = find(d.ID);
  if (!s) return {{}, fail(ErrorKind::NotFound, "Could not find disk: " + d.ID)};
  if (s->eraseError) return {*s->eraseError, fail(*s->eraseError)};
  std::error_code ec;
  for (const auto& v : s->volumes) {
    if (!v.mount.empty()) fs::remove_all(v.mount, ec);
    if (!v.aside.empty()) fs::remove_all(v.aside, ec);
  }
  s->volumes.clear();
  Volume fresh{s->id + "s2", "ZAVORIVA", {}, {}};
  mountLocked(fresh);
  s->volumes.push_back(std::move(fresh));
  const std::string disk = baseName(d.ID);
  return {"Started erase on " + disk + "\nFinished erase on " + disk, {}};
}

// --- secret store ----------------------------------------------------------

Result<std::optional<Secret>> MemorySecretStore::get(std::string_view service,
                                                     std::string_view account) {
  std::lock_guard lock(mutex_);
  Name name{std::string(service), std::string(account)};
  calls_.push_back({"get", name.first, name.second});
  if (unavailable_) return fail(ErrorKind::Unavailable, *unavailable_);
  if (readError_) return fail(ErrorKind::Unavailable, *readError_);
  if (failingServices_.contains(name.first))
    return fail(ErrorKind::Unavailable, "operation timed out");
  auto it = items_.find(name);
  if (it == items_.end()) return std::optional<Secret>{};
  return std::optional<Secret>{Secret::copyOf(it->second)};
}

Status MemorySecretStore::set(std::string_view service, std::string_view account,
                              std::string_view value, std::string_view label) {
  std::lock_guard lock(mutex_);
  Name name{std::string(service), std::string(account)};
  calls_.push_back({"set", name.first, name.second});
  if (unavailable_) return fail(*unavailable_);
  if (writeError_) return fail(*writeError_);
  items_[name] = std::string(value);
  labels_[name] = std::string(label);
  return {};
}

void MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  Name name{std::string(service), std::string(account)};
  calls_.push_back({"remove", name.first, name.second});
  if (unavailable_) return;
  items_.erase(name);
  labels_.erase(name);
}

void MemorySecretStore::setUnavailable(std::optional<std::string> words) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(words);
}

void MemorySecretStore::failReads(std::optional<std::string> words) {
  std::lock_guard lock(mutex_);
  readError_ = std::move(words);
}

void MemorySecretStore::failReadsOf(std::string service) {
  std::lock_guard lock(mutex_);
  failingServices_.insert(std::move(service));
}

void MemorySecretStore::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  labels_.clear();
  failingServices_.clear();
  unavailable_.reset();
  readError_.reset();
  writeError_.reset();
  calls_.clear();
}

void MemorySecretStore::failWrites(std::optional<std::string> words) {
  std::lock_guard lock(mutex_);
  writeError_ = std::move(words);
}

std::optional<std::string> MemorySecretStore::value(const std::string& service,
                                                    const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::string MemorySecretStore::label(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = labels_.find({service, account});
  return it == labels_.end() ? std::string() : it->second;
}

void MemorySecretStore::seed(const std::string& service, const std::string& account,
                             const std::string& value) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = value;
}

std::map<MemorySecretStore::Name, std::string> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<MemorySecretStore::Call> MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> MemorySecretStore::readServices() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.op == "get") out.push_back(c.service);
  return out;
}

void MemorySecretStore::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// --- desktop ---------------------------------------------------------------

void MemoryDesktop::answer(std::string text, std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  replies_.push_back({Reply::Kind::Text, std::move(text), hold});
}

void MemoryDesktop::dismiss() {
  std::lock_guard lock(mutex_);
  replies_.push_back({Reply::Kind::Dismiss, {}, {}});
}

void MemoryDesktop::timeOut() {
  std::lock_guard lock(mutex_);
  replies_.push_back({Reply::Kind::TimeOut, {}, {}});
}

void MemoryDesktop::noWindow() {
  std::lock_guard lock(mutex_);
  replies_.push_back({Reply::Kind::NoWindow, {}, {}});
}

std::vector<ShownDialog> MemoryDesktop::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<ShownNotice> MemoryDesktop::notifications() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<ShownNotice> MemoryDesktop::waitForNotifications(std::size_t count,
                                                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  noticed_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
  return notices_;
}

void MemoryDesktop::failOpening(std::optional<std::string> words) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(words);
}

std::vector<std::string> MemoryDesktop::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void MemoryDesktop::setOwnHost(bool own) {
  std::lock_guard lock(mutex_);
  ownHost_ = own;
}

std::optional<platform::HostActions> MemoryDesktop::hostActions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<platform::HostStatus> MemoryDesktop::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<std::chrono::milliseconds> MemoryDesktop::quits() const {
  std::lock_guard lock(mutex_);
  return quits_;
}

void MemoryDesktop::setUserFolders(platform::UserFolders folders) {
  std::lock_guard lock(mutex_);
  folders_ = std::move(folders);
}

void MemoryDesktop::notify(std::string_view title, std::string_view body, bool secretBody,
                           std::chrono::milliseconds) {
  {
    std::lock_guard lock(mutex_);
    notices_.push_back({std::string(title), std::string(body), secretBody});
  }
  noticed_.notify_all();
}

Result<std::string> MemoryDesktop::show(ShownDialog dialog) {
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    dialog.onDesk = ++onDesk_;
    dialogs_.push_back(dialog);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  const bool late = reply.hold > dialog.timeout;
  std::this_thread::sleep_for(std::min(reply.hold, dialog.timeout));
  {
    std::lock_guard lock(mutex_);
    --onDesk_;
  }
  if (late) return fail(ErrorKind::TimedOut, std::string(kTimedOut));
  switch (reply.kind) {
    case Reply::Kind::Text:
      // The cancel button closes the dialog, as on a desk.
      if (!dialog.cancelButton.empty() && reply.text == dialog.cancelButton)
        return fail(ErrorKind::Cancelled, std::string(kDialogDismissed));
      return reply.text;
    case Reply::Kind::TimeOut:
      return fail(ErrorKind::TimedOut, std::string(kTimedOut));
    case Reply::Kind::NoWindow:
      return fail(ErrorKind::NoWindow, std::string(kNoWindowMessage));
    case Reply::Kind::Dismiss:
      break;
  }
  return fail(ErrorKind::Cancelled, std::string(kDialogDismissed));
}

Result<Secret> MemoryDesktop::askHidden(std::string_view prompt, std::string_view okButton,
                                        std::chrono::milliseconds timeout) {
  auto typed = show({.kind = "hidden",
                     .prompt = std::string(prompt),
                     .title = "ZANTO Sorvane",
                     .buttons = {"Annuler", std::string(okButton)},
                     .defaultButton = std::string(okButton),
                     .cancelButton = "Annuler",
                     .hiddenAnswer = true,
                     .timeout = timeout});
  if (!typed) return std::unexpected(typed.error());
  Secret answer = Secret::copyOf(trimSpace(*typed));
  wipeAll(*typed);
  return answer;
}

Result<std::string> MemoryDesktop::askCode(std::string_view prompt, std::string_view title,
                                           std::chrono::milliseconds timeout) {
  return show({.kind = "code",
               .prompt = std::string(prompt),
               .title = std::string(title),
               .buttons = {"Annuler", "Verifier"},
               .defaultButton = "Verifier",
               .cancelButton = "Annuler",
               .icon = "caution",
               .timeout = timeout});
}

Result<std::string> MemoryDesktop::askButtons(const platform::ButtonsDialog& d) {
  ShownDialog shown{.kind = "buttons",
                    .prompt = std::string(d.prompt),
                    .title = std::string(d.title),
                    .defaultButton = std::string(d.defaultButton),
                    .cancelButton = std::string(d.cancelButton),
                    .icon = "caution",
                    .timeout = d.timeout};
  for (auto b : d.buttons) shown.buttons.emplace_back(b);
  return show(std::move(shown));
}

Result<std::string> MemoryDesktop::chooseFile(std::string_view prompt,
                                              std::chrono::milliseconds timeout) {
  auto chosen = show({.kind = "file", .prompt = std::string(prompt), .timeout = timeout});
  if (!chosen) return chosen;
  std::string path(trimSpace(*chosen));
  if (path.empty()) return fail(ErrorKind::Cancelled, std::string(kDialogDismissed));
  return path;
}

Status MemoryDesktop::opening(std::string_view what) {
  std::lock_guard lock(mutex_);
  if (openError_) return fail(*openError_);
  opened_.emplace_back(what);
  return {};
}

Status MemoryDesktop::openDashboard(std::string_view address) {
  return opening(address);
}

Status MemoryDesktop::openFile(std::string_view path) {
  return opening(path);
}

bool MemoryDesktop::startHosts(const platform::HostActions& actions) {
  std::lock_guard lock(mutex_);
  actions_ = actions;
  return ownHost_;
}

void MemoryDesktop::showStatus(const platform::HostStatus& status) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(status);
}

void MemoryDesktop::quitHosts(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  quits_.push_back(timeout);
}

platform::UserFolders MemoryDesktop::userFolders() {
  std::lock_guard lock(mutex_);
  return folders_;
}

// --- autostart -------------------------------------------------------------

AutoStartResult MemoryAutostart::status() {
  std::lock_guard lock(mutex_);
  if (error_) return {false, method, fail(*error_)};
  return {enabled_, method, {}};
}

AutoStartResult MemoryAutostart::set(bool enable) {
  std::lock_guard lock(mutex_);
  changes_.push_back(enable);
  if (error_) return {false, method, fail(*error_)};
  enabled_ = enable;
  return {enable, enable ? justEnabledMethod : method, {}};
}

void MemoryAutostart::setFailure(std::optional<std::string> words) {
  std::lock_guard lock(mutex_);
  error_ = std::move(words);
}

bool MemoryAutostart::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::vector<bool> MemoryAutostart::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// --- hardware --------------------------------------------------------------

MemoryHardware::MemoryHardware() {
  facts_.description = {.Platform = "darwin",
                        .PlatformLabel = "macOS",
                        .OSVersion = "macOS 13.6.1 (22G313)",
                        .DeviceClass = "Ordinateur",
                        .Manufacturer = "Apple",
                        .Model = "MacBookPro16,1",
                        .CPU = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz",
                        .Arch = "amd64",
                        .Hostname = "zanto-mac.local",
                        .HardwareFingerprint = {}};
  facts_.machineID = "4C4C4544-0042-3510-8052-B3C04F4B4D32";
}

platform::HardwareFacts MemoryHardware::collect() {
  std::lock_guard lock(mutex_);
  ++collected_;
  return facts_;
}

void MemoryHardware::setFacts(platform::HardwareFacts facts) {
  std::lock_guard lock(mutex_);
  facts_ = std::move(facts);
}

int MemoryHardware::collected() const {
  std::lock_guard lock(mutex_);
  return collected_;
}

// --- volume events ---------------------------------------------------------

std::vector<std::string> MemoryVolumeEvents::mountFolders() {
  std::lock_guard lock(mutex_);
  return folders_;
}

Result<std::string> MemoryVolumeEvents::listen(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(changed);
  return answer_;
}

void MemoryVolumeEvents::setListenAnswer(Result<std::string> answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void MemoryVolumeEvents::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

// --- all of them -----------------------------------------------------------

MemoryPorts::MemoryPorts(const std::string& volumesFolder)
    : drives(volumesFolder), volumeEvents({volumesFolder}) {}

platform::Ports MemoryPorts::ports() {
  platform::Ports p;
  p.osName = osName;
  p.secureStoreLabel = secureStoreLabel;
  p.thisMachine = thisMachine;
  p.drives = &drives;
  p.secrets = &secrets;
  p.desktop = &desktop;
  p.autostart = &autostart;
  p.hardware = &hardware;
  p.volumeEvents = &volumeEvents;
  p.extraTrustAnchors = [this] { return trustAnchors; };
  return p;
}

}  // namespace zanto::testing
