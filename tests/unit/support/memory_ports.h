#pragma once
// In-memory stand-ins of every port, for the tests of the subsystems above
// them: each keeps what it was asked and answers what the test scripted (this
// stick is plugged, the next dialog answers "1234", the store is locked), at
// once and without a child process. The volumes of the sticks are real
// folders, since the key scan reads the files on them. Every stand-in is safe
// on any number of threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/ports.h"

namespace zanto::testing {

// What plug() puts in: a stick with its volumes, each mounted as a folder of
// the volumes folder ("LABEL 1" when the name is taken). No volume: a blank
// stick.
struct NewStick {
  std::vector<std::string> volumes{};
  std::string name = "USB DISK";
  std::string serial{};
  std::int64_t size = 16008609792;
  bool mounted = true;
};

class MemoryDrives final : public platform::RemovableDrives {
 public:
  // `volumesFolder` stands for a Mac's /Volumes; it is made when missing,
  // with the start-up volume's link "Macintosh HD" in it.
  explicit MemoryDrives(std::string volumesFolder);

  // Adds a stick and returns its identifier, "/dev/diskN": the lowest free
  // number from 4.
  std::string plug(const NewStick& shape = {});
  // Removes the stick, its folders and their files.
  void unplug(const std::string& id);
  // The folder of the stick's first volume (empty when it has none).
  std::string mountOf(const std::string& id) const;
  // Unmounts or mounts the stick's volumes; their files stay aside meanwhile.
  void setMounted(const std::string& id, bool mounted);

  // Scripted failures: the listing, a stick's volumes, a stick's erase.
  void failListing(std::optional<std::string> message);
  void failVolumes(const std::string& id, std::optional<std::string> message);
  void failErase(const std::string& id, std::optional<std::string> message);

  // What was asked: "list", "scanMounts", "checkMount /dev/disk4",
  // "volumes /dev/disk4", "erase /dev/disk4", in order.
  std::vector<std::string> calls() const;
  void clearCalls();

  Result<std::vector<drive>> list() override;
  std::vector<scanMount> scanMounts(const std::optional<std::vector<drive>>* listed) override;
  Status checkMount(const drive& d) override;
  Result<std::vector<diskVolume>> volumes(const drive& d) override;
  FormatResult erase(const drive& d) override;
  std::string macVolumesFolder() override { return folder_; }

 private:
  struct Volume {
    std::string id;     // /dev/disk4s2
    std::string label;  // its name, the folder's when mounted
    std::string mount;  // empty while unmounted
    std::string aside;  // where its files wait while unmounted
  };
  struct Stick {
    std::string id;
    NewStick shape;
    std::vector<Volume> volumes;
    std::optional<std::string> volumesError, eraseError;
  };

  Stick* find(const std::string& id);
  const Stick* find(const std::string& id) const;
  std::string freeFolder(const std::string& label) const;
  void mountLocked(Volume& v);
  void unmountLocked(Volume& v);
  drive describe(const Stick& s) const;
  void record(std::string call);

  const std::string folder_;
  mutable std::mutex mutex_;
  std::vector<Stick> sticks_;
  std::optional<std::string> listError_;
  std::vector<std::string> calls_;
};

// Items by service and account, as stored (the values are base64 text).
class MemorySecretStore final : public platform::SecretStore {
 public:
  using Name = std::pair<std::string, std::string>;  // service, account

  Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view value,
             std::string_view label) override;
  void remove(std::string_view service, std::string_view account) override;

  // A store that cannot answer: every read fails with kind Unavailable and
  // these words, a write fails with them, a removal does nothing. Nothing:
  // the store answers again.
  void setUnavailable(std::optional<std::string> words);
  // Every read fails the same way while writes and removals work (a tool
  // whose lookups fail or hang).
  void failReads(std::optional<std::string> words);
  // Reads of these services fail the same way, one item at a time (a read
  // that timed out once).
  void failReadsOf(std::string service);
  void failWrites(std::optional<std::string> words);
  // Empty and answering, as new.
  void clear();

  std::optional<std::string> value(const std::string& service, const std::string& account) const;
  std::string label(const std::string& service, const std::string& account) const;
  void seed(const std::string& service, const std::string& account, const std::string& value);
  std::map<Name, std::string> items() const;
  // Every call, in order: "get", "set" or "remove", with the item's name.
  struct Call {
    std::string op;
    std::string service;
    std::string account;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls() const;
  // The services read, in order.
  std::vector<std::string> readServices() const;
  void clearCalls();

 private:
  mutable std::mutex mutex_;
  std::map<Name, std::string> items_;
  std::map<Name, std::string> labels_;
  std::set<std::string> failingServices_;
  std::optional<std::string> unavailable_, readError_, writeError_;
  std::vector<Call> calls_;
};

// A dialog as the port's contract shows it: a hidden entry is titled "ZANTO
// Sorvane" with "Annuler" and its button, a code entry has "Annuler" and
// "Verifier", the entry and the buttons show the caution icon, a chooser has
// its prompt alone.
struct ShownDialog {
  std::string kind{};  // "hidden", "code", "buttons", "file"
  std::string prompt{};
  std::string title{};
  std::vector<std::string> buttons{};
  std::string defaultButton{};
  std::string cancelButton{};
  bool hiddenAnswer = false;
  std::string icon{};
  std::chrono::milliseconds timeout{0};
  int onDesk = 0;  // dialogs on the desk when it appeared, itself included
};

struct ShownNotice {
  std::string title;
  std::string body;
  bool secretBody = false;
};

class MemoryDesktop final : public platform::DesktopShell {
 public:
  // The next dialog's answer, in the order scripted: the text typed, the
  // button chosen or the file's path; held on the desk `hold` first (past its
  // time-out it times out). Nothing scripted: the dialog is dismissed.
  void answer(std::string text, std::chrono::milliseconds hold = {});
  void dismiss();
  void timeOut();
  void noWindow();

  std::vector<ShownDialog> dialogs() const;
  std::vector<ShownNotice> notifications() const;
  // Waits until at least `count` notifications were shown, at most `limit`:
  // they come on the desk lane's own thread.
  std::vector<ShownNotice> waitForNotifications(std::size_t count, std::chrono::milliseconds limit);

  // Opening the dashboard or a file fails with these words (nothing: works).
  void failOpening(std::optional<std::string> words);
  std::vector<std::string> opened() const;  // addresses and paths, in order

  // What startHosts answers: whether a host of the agent's own shows the state.
  void setOwnHost(bool own);
  std::optional<platform::HostActions> hostActions() const;
  std::vector<platform::HostStatus> statuses() const;
  std::vector<std::chrono::milliseconds> quits() const;
  void setUserFolders(platform::UserFolders folders);

  void notify(std::string_view title, std::string_view body, bool secretBody,
              std::chrono::milliseconds timeout) override;
  Result<Secret> askHidden(std::string_view prompt, std::string_view okButton,
                           std::chrono::milliseconds timeout) override;
  Result<std::string> askCode(std::string_view prompt, std::string_view title,
                              std::chrono::milliseconds timeout) override;
  Result<std::string> askButtons(const platform::ButtonsDialog& dialog) override;
  Result<std::string> chooseFile(std::string_view prompt,
                                 std::chrono::milliseconds timeout) override;
  Status openDashboard(std::string_view address) override;
  Status openFile(std::string_view path) override;
  bool startHosts(const platform::HostActions& actions) override;
  void showStatus(const platform::HostStatus& status) override;
  void quitHosts(std::chrono::milliseconds timeout) override;
  platform::UserFolders userFolders() override;

 private:
  struct Reply {
    enum class Kind { Text, Dismiss, TimeOut, NoWindow } kind = Kind::Dismiss;
    std::string text;
    std::chrono::milliseconds hold{0};
  };
  // Records the dialog, takes its scripted reply and holds it on the desk.
  Result<std::string> show(ShownDialog dialog);
  Status opening(std::string_view what);

  mutable std::mutex mutex_;
  std::condition_variable noticed_;
  std::deque<Reply> replies_;
  std::vector<ShownDialog> dialogs_;
  std::vector<ShownNotice> notices_;
  int onDesk_ = 0;
  std::optional<std::string> openError_;
  std::vector<std::string> opened_;
  bool ownHost_ = false;
  std::optional<platform::HostActions> actions_;
  std::vector<platform::HostStatus> statuses_;
  std::vector<std::chrono::milliseconds> quits_;
  platform::UserFolders folders_;
};

// Login autostart as a switch, with the Mac's method texts unless told.
class MemoryAutostart final : public platform::LoginAutostart {
 public:
  AutoStartResult status() override;
  AutoStartResult set(bool enable) override;

  // The state can be neither read nor changed: both fail with these words
  // (nothing: they work again).
  void setFailure(std::optional<std::string> words);
  bool enabled() const;
  // Every change asked for, in order.
  std::vector<bool> changes() const;

  std::string method = "LaunchAgent macOS";
  std::string justEnabledMethod = "LaunchAgent macOS · moteur";

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> error_;
  std::vector<bool> changes_;
};

// The machine as the system describes it: the simulated Mac's defaults.
class MemoryHardware final : public platform::HardwareDescription {
 public:
  MemoryHardware();
  platform::HardwareFacts collect() override;
  void setFacts(platform::HardwareFacts facts);
  int collected() const;

 private:
  mutable std::mutex mutex_;
  platform::HardwareFacts facts_;
  int collected_ = 0;
};

// The mount folders to watch, and news the test sends when it wants.
class MemoryVolumeEvents final : public platform::VolumeEvents {
 public:
  explicit MemoryVolumeEvents(std::vector<std::string> folders) : folders_(std::move(folders)) {}
  std::vector<std::string> mountFolders() override;
  Result<std::string> listen(std::function<void()> changed) override;

  // What listen answers: what it listens to, or its failure.
  void setListenAnswer(Result<std::string> answer);
  // Calls the listener, as the port's own thread would.
  void changed();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> folders_;
  Result<std::string> answer_ = std::string();
  std::function<void()> listener_;
};

// Every stand-in, with the Mac's words for the platform ("darwin", "ce Mac")
// unless told.
class MemoryPorts {
 public:
  explicit MemoryPorts(const std::string& volumesFolder);
  MemoryPorts(const MemoryPorts&) = delete;
  MemoryPorts& operator=(const MemoryPorts&) = delete;

  platform::Ports ports();

  MemoryDrives drives;
  MemorySecretStore secrets;
  MemoryDesktop desktop;
  MemoryAutostart autostart;
  MemoryHardware hardware;
  MemoryVolumeEvents volumeEvents;
  std::string osName = "darwin";
  std::string secureStoreLabel = "macOS Keychain";
  std::string thisMachine = "ce Mac";
  std::string trustAnchors;  // the extra PEM file; none when empty
};

}  // namespace zanto::testing
