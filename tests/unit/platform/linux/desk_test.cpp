// The Linux desk where it meets the session: dialogs without a screen, the
// opener's failure, and the tray icon over a session bus of the test's own,
// with a recording status-notifier watcher.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "desktop/desk.h"
#include "platform/linux/linux_desktop.h"
#include "platform/linux/status_notifier.h"

namespace zanto::platform::freedesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or unsets variables for one test, putting them back after it.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* was = std::getenv(name);
    saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool logged(std::string_view part) {
  auto lines = guiLogs().value_or(std::vector<std::string>{});
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Before, zenity's failure to open a display read as the user's Cancel:
// "approbation PIN annulee" at once, and nothing in the log.
TEST(LinuxDialogs, WithoutAScreenADialogSaysThatNoWindowCouldShowAndLogsIt) {
  LinuxDesktop desk;
  struct Case {
    const char* display;
    const char* line;
  } cases[] = {
      {nullptr, "DESK DIALOG NO WINDOW display=none"},
      // No X server answers there: zenity itself finds no display.
      {":9876", "DESK DIALOG NO WINDOW display=\":9876\" error=\""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("WAYLAND_DISPLAY", nullptr);
    env.set("DISPLAY", c.display);
    auto pin = desk.askHidden("PIN ?", "Valider", 20s);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().kind, ErrorKind::NoWindow) << (c.display ? c.display : "none");
    EXPECT_EQ(noAnswerError(pin.error(), "approbation PIN annulee").message, kNoWindowMessage);
    EXPECT_TRUE(logged(c.line)) << c.line;
    auto code = desk.askCode("Code ?", "ZANTO", 20s);
    EXPECT_EQ(code ? ErrorKind::Cancelled : code.error().kind, ErrorKind::NoWindow);
  }
}

// A dialog's failure takes its kind where zenity ends: its callers tell an
// unanswered dialog (asked again, or "non confirmé à temps") from a dismissal
// by the kind alone.
TEST(LinuxDialogs, AnUnansweredDialogIsToldFromADismissal) {
  char pattern[] = "/tmp/zanto-zenity-XXXXXX";
  const fs::path bin = ::mkdtemp(pattern);
  ScopedEnv env;
  env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("DISPLAY", ":0");
  LinuxDesktop desk;
  const ButtonsDialog question{.prompt = "Effacer ?",
                               .title = "ZANTO Sorvane",
                               .buttons = {"Effacer", "Annuler"},
                               .defaultButton = "Annuler",
                               .cancelButton = "Annuler",
                               .timeout = 400ms};
  struct Case {
    const char* zenity;  // the stand-in's script
    ErrorKind kind;
  } cases[] = {
      {"exit 5", ErrorKind::TimedOut},         // zenity's own --timeout
      {"exec sleep 20", ErrorKind::TimedOut},  // ours, a little before it
      {"exit 1", ErrorKind::Cancelled},        // Annuler, or the window closed
      {"echo Annuler; exit 1", ErrorKind::Cancelled},
      {"echo 'cannot open display: :0' >&2; exit 1", ErrorKind::NoWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zenity);
    std::ofstream(bin / "zenity") << "#!/bin/sh\n" << c.zenity << "\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    auto code = desk.askCode("Code ?", "ZANTO", 400ms);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().kind, c.kind);
    auto chosen = desk.askButtons(question);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().kind, c.kind);
  }
  // An empty choice is a dismissal too.
  std::ofstream(bin / "zenity") << "#!/bin/sh\necho\n";
  auto file = desk.chooseFile("Ajouter une ZANTO KEY", 400ms);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::Cancelled);
  fs::remove_all(bin);
}

TEST(LinuxDesk, OpeningAFileSaysWhenTheOpenerFails) {
  char pattern[] = "/tmp/zanto-opener-XXXXXX";
  const fs::path bin = ::mkdtemp(pattern);
  auto opener = [&](const char* script) {
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  };
  ScopedEnv env;
  env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  LinuxDesktop desk;

  opener("exit 3");  // "no method available"
  Status failed = desk.openFile("/state//zanto_sorvane.log");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "ouverture impossible de /state/zanto_sorvane.log : xdg-open a échoué (exit status 3)");

  opener("echo \"$1\" > \"$(dirname \"$0\")/opened\"");
  EXPECT_TRUE(desk.openFile("/state/zanto_sorvane.log"));
  std::string opened;
  std::getline(std::ifstream(bin / "opened"), opened);
  EXPECT_EQ(opened, "/state/zanto_sorvane.log");
  fs::remove_all(bin);
}

TEST(LinuxTray, TheMenuOffersWhatTheStateAllows) {
  HostStatus online{HostState::Online, "ZANTO · EN LIGNE", "Aucune clé détectée", true};
  HostStatus offline = online;
  offline.networkEnabled = false;
  auto visible = [](const std::vector<MenuItem>& menu, MenuAction action) {
    auto it = std::find_if(menu.begin(), menu.end(),
                           [&](const MenuItem& m) { return m.action == action; });
    if (it == menu.end()) return false;
    // A submenu's entry shows when its parent does.
    auto parent = std::find_if(menu.begin(), menu.end(),
                               [&](const MenuItem& m) { return m.id == it->parent; });
    return it->visible && (parent == menu.end() || parent->visible);
  };
  struct Case {
    MenuAction action;
    bool online, offline;
  } cases[] = {
      {MenuAction::OpenDashboard, true, true}, {MenuAction::Offline15, true, false},
      {MenuAction::Offline240, true, false},   {MenuAction::Online, false, true},
      {MenuAction::Quit, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible(trayMenu(online), c.action), c.online) << static_cast<int>(c.action);
    EXPECT_EQ(visible(trayMenu(offline), c.action), c.offline) << static_cast<int>(c.action);
  }
  const auto menu = trayMenu(online);
  EXPECT_EQ(menu[1].label, "ZANTO · EN LIGNE");
  EXPECT_FALSE(menu[1].enabled) << "the state is read, not clicked";

  std::vector<std::string> done;
  HostActions actions;
  actions.openDashboard = [&] { done.push_back("open"); };
  actions.goOffline = [&](int minutes) { done.push_back("offline " + std::to_string(minutes)); };
  actions.goOnline = [&] { done.push_back("online"); };
  actions.quit = [&] { done.push_back("quit"); };
  for (auto a : {MenuAction::Offline15, MenuAction::Offline60, MenuAction::Offline240,
                 MenuAction::Online, MenuAction::OpenDashboard, MenuAction::Quit, MenuAction::None})
    runMenuAction(a, actions);
  EXPECT_EQ(done, (std::vector<std::string>{"offline 15", "offline 60", "offline 240", "online",
                                            "open", "quit"}));
  EXPECT_EQ(trayTooltip({HostState::PinNeeded, "ZANTO", "Clé <b> & co", true}).body,
            "Clé &lt;b&gt; &amp; co")
      << "hosts that read markup show the text";
}

// The pixel at (x, y) of an image: A, R, G, B.
std::array<unsigned char, 4> pixel(const IconImage& image, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(
      &image.argb[static_cast<std::size_t>((y * image.width + x) * 4)]);
  return {p[0], p[1], p[2], p[3]};
}

TEST(LinuxTray, EachStateHasAnIconOfItsOwnAtEverySize) {
  std::vector<std::string> pictures;
  for (auto state :
       {HostState::Online, HostState::Offline, HostState::Degraded, HostState::PinNeeded}) {
    const auto images = trayIcon(state);
    ASSERT_FALSE(images.empty());
    for (const auto& image : images) {
      ASSERT_EQ(image.argb.size(), static_cast<std::size_t>(image.width * image.height * 4));
      EXPECT_EQ(pixel(image, 0, image.height - 1)[0], 0) << "clear around the Z";
      // The Z's top bar, left of where a PIN's mark would be.
      EXPECT_EQ(pixel(image, image.width / 4, image.height * 3 / 16)[0], 255) << image.width;
    }
    pictures.push_back(images.back().argb);
  }
  std::sort(pictures.begin(), pictures.end());
  EXPECT_EQ(std::unique(pictures.begin(), pictures.end()), pictures.end())
      << "the states look apart";
  const auto pin = trayIcon(HostState::PinNeeded).back();
  const auto mark = pixel(pin, pin.width * 100 / 128, pin.height * 28 / 128);
  EXPECT_GT(mark[1], 200) << "red";
  EXPECT_LT(mark[2], 100);
}

// A session bus of the test's own with a watcher that records what registers
// with it, as a panel's does.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    env_.set("DBUS_SESSION_BUS_ADDRESS", address.c_str());

    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    watcher_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(watcher_);
    g_dbus_connection_set_exit_on_close(watcher_, FALSE);
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
           GDBusMethodInvocation* call, gpointer self) {
          const gchar* item = nullptr;
          g_variant_get(args, "(&s)", &item);
          static_cast<SessionBus*>(self)->registered_ = item;
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(watcher_, "/StatusNotifierWatcher", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
         g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
  }
  void TearDown() override {
    stopDaemon();
    if (watcher_) g_object_unref(watcher_);
    if (info_) g_dbus_node_info_unref(info_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  void stopDaemon() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = 0;
  }

  // A call from the watcher's side; the reply, or nothing with the error.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, std::string* error = nullptr) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(watcher_, dest, path, iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    if (raw) {
      if (error) *error = raw->message;
      g_error_free(raw);
    }
    return reply;
  }
  GVariant* property(const char* path, const char* iface, const char* name) {
    GVariant* reply = call(registered_.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface, name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  ScopedEnv env_;
  pid_t daemon_ = 0;
  GMainContext* context_ = nullptr;
  GDBusConnection* watcher_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::string registered_;
};

TEST_F(SessionBus, TheTrayIconRegistersShowsTheStateRunsItsMenuAndSeesTheSessionEnd) {
  std::mutex mutex;
  std::vector<std::string> done;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    done.push_back(std::move(what));
  };
  auto happened = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    return std::find(done.begin(), done.end(), what) != done.end();
  };
  HostActions actions;
  actions.openDashboard = [&] { record("open"); };
  actions.goOffline = [&](int minutes) { record("offline " + std::to_string(minutes)); };
  actions.quit = [&] { record("quit"); };
  actions.sessionEnded = [&] { record("session ended"); };

  StatusNotifierHost host;
  ASSERT_TRUE(host.start(actions));
  ASSERT_TRUE(until([&] { return !registered_.empty(); })) << "never registered with the watcher";
  EXPECT_EQ(registered_, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");

  host.show({HostState::PinNeeded, "ZANTO · EN LIGNE", "Clé ZANTO — Alice — ZANTO-K-1", true});
  std::string title, body;
  ASSERT_TRUE(until([&] {
    GVariant* tip = property(kItemPath, "org.kde.StatusNotifierItem", "ToolTip");
    if (!tip) return false;
    const gchar *t = nullptr, *b = nullptr;
    g_variant_get(tip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &t, &b);
    title = t;
    body = b;
    g_variant_unref(tip);
    return !title.empty();
  }));
  EXPECT_EQ(title, "ZANTO · EN LIGNE");
  EXPECT_EQ(body, "Clé ZANTO — Alice — ZANTO-K-1");
  GVariant* status = property(kItemPath, "org.kde.StatusNotifierItem", "Status");
  ASSERT_TRUE(status);
  EXPECT_STREQ(g_variant_get_string(status, nullptr), "NeedsAttention");
  g_variant_unref(status);
  GVariant* icon = property(kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_TRUE(icon);
  EXPECT_EQ(g_variant_n_children(icon), trayIcon(HostState::PinNeeded).size());
  g_variant_unref(icon);

  // The menu as a panel reads it: the whole tree, then a click.
  GVariant* tree = call(registered_.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(tree);
  gchar* text = g_variant_print(tree, FALSE);
  const std::string printed = text;
  g_free(text);
  g_variant_unref(tree);
  for (const char* part : {"'label': <'Ouvrir le tableau de bord'>",
                           "'children-display': <'submenu'>", "'label': <'Pendant 15 minutes'>",
                           "'label': <'Quitter ZANTO Sorvane'>", "'type': <'separator'>"})
    EXPECT_NE(printed.find(part), std::string::npos) << part << " in " << printed;

  ASSERT_TRUE(call(registered_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", 51, "clicked", g_variant_new_int32(0), 0u)));
  EXPECT_TRUE(until([&] { return happened("offline 15"); }));
  ASSERT_TRUE(call(registered_.c_str(), kItemPath, "org.kde.StatusNotifierItem", "Activate",
                   g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(until([&] { return happened("open"); })) << "a click on the icon opens the dashboard";
  std::string error;
  EXPECT_FALSE(call(registered_.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", 999, "clicked", g_variant_new_int32(0), 0u), &error));
  EXPECT_NE(error.find("no menu item 999"), std::string::npos) << error;

  // The bus goes with the session: the agent is told, and says so.
  stopDaemon();
  EXPECT_TRUE(until([&] { return happened("session ended"); }));
  EXPECT_TRUE(logged("DESKTOP SESSION ENDED session D-Bus closed peer_vanished=true"));
  EXPECT_FALSE(happened("quit"));
  host.stop(2s);
}

}  // namespace
}  // namespace zanto::platform::freedesktop
