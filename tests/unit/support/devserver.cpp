/*
 * Runs a Node server as a child process for tests and talks to it over HTTP. The constructor
 * spawns it with its output on a pipe and reads its origin and control secret from there; the
 * destructor stops it. The public operations are thin calls to control(), which sends JSON with
 * the secret and returns the decoded object. Failures come back as data: start-up trouble in
 * startError_, request trouble under an "error" key.
 */
#include "support/devserver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>
#include "support/test_paths.h"

extern char** environ;

namespace zanto::testing {
namespace {

const std::string kScript =
    std::string(::zanto::testing::fixturesDir()) + "/../../tools/devserver/main.mjs";

// The first two lines the server prints: its origin and its control secret.
bool readTwoLines(int fd, std::string& first, std::string& second, std::string& error) {
  std::string got;
  // One limit of 20 seconds covers both lines together; the steady clock is not moved by changes
  // to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before poll because a negative timeout would make it wait without end.
    if (left.count() <= 0) {
      error = "devserver did not print its origin in time";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes round again, where the remaining time is worked out
    // afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is end of file: no process holds the write end any more.
    if (n <= 0) {
      error = "devserver ended before printing its origin";
      return false;
    }
    // A read may bring part of a line or both lines, so pieces are gathered until two line ends
    // are there.
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = got.find('\n');
  first = got.substr(0, nl);
  // For "ab\ncd\n" the first line end is at 2 and the second at 5, so the length is 5 - 2 - 1 = 2.
  second = got.substr(nl + 1, got.find('\n', nl + 1) - nl - 1);
  return true;
}

}  // namespace

DevServer::DevServer() {
  int out[2];
  if (::pipe(out) != 0) {
    startError_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added: the write end must become standard output
  // before the original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Port 0 by convention asks for any free port, which is why the origin is read back from the
  // output.
  std::vector<std::string> args{"node", kScript, "--port", "0"};
  std::vector<char*> argv;
  // These pointers lead into the strings in args, which must neither change nor go away before the
  // spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  // The parent then gives up its write end. While it stayed open, the read would never see end of
  // file if the child died early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    // Marks that there is no child, so the destructor neither signals nor waits.
    pid_ = -1;
    startError_ = "cannot start node";
    ::close(out[0]);
    return;
  }
  std::string origin, secret;
  // On failure startError_ is filled and pid_ is kept, so a child that started but stayed silent
  // is still stopped by the destructor.
  if (readTwoLines(out[0], origin, secret, startError_)) {
    origin_ = origin;
    secret_ = secret;
  }
  // Nothing else is printed on standard output; the pipe is not needed.
  ::close(out[0]);
  // Unit tests call one operation at a time, at their own pace: the rules on
  // the poll loop's timing and order are the black-box tests' to meet.
  if (ok()) control("POST", "/checks", {{"cadence", false}});
}

DevServer::~DevServer() {
  // The guard matters: kill with -1 would signal every process the user may signal. Waiting
  // afterwards reaps the child and blocks until it has ended.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json DevServer::control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return {{"error", "no HTTP client"}};
  CURL* h = easy.get();
  const std::string url = origin_ + "/_devserver" + path;
  // libcurl does not copy the body given by CURLOPT_POSTFIELDS, so this string has to live until
  // the transfer is over.
  const std::string text = body.is_null() ? std::string() : body.dump();
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty proxy name also overrides proxy variables in the environment, so requests go directly
  // to the server.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.is_null()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  }
  curl_slist* headers = curl_slist_append(nullptr, ("X-Devserver-Secret: " + secret_).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // Owns the header list, which libcurl reads during the transfer and does not free itself.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The plus sign turns the lambda into a plain function pointer, needed because curl_easy_setopt
  // takes variable arguments. Returning fewer bytes than offered would abort the transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t n, void* out) -> std::size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK)
    return {{"error", "control " + path + ": " + curl_easy_strerror(rc)}};
  // Parsing without exceptions yields a discarded value on bad JSON; that and non-object replies
  // become an "error" object, so callers can use value() on any result.
  auto decoded = nlohmann::json::parse(reply, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object())
    return {{"error", "control " + path + ": " + reply}};
  return decoded;
}

nlohmann::json DevServer::bootstrap(const nlohmann::json& members) const {
  return control("POST", "/bootstrap", members);
}

std::string DevServer::consoleCode(const std::string& code) const {
  // An error reply has no "code" member, so a failure shows as an empty string.
  return control("POST", "/console-code", {{"code", code}}).value("code", "");
}

nlohmann::json DevServer::requests(const std::string& action) const {
  return control("GET", "/requests" + (action.empty() ? "" : "?action=" + action))
      .value("requests", nlohmann::json::array());
}

nlohmann::json DevServer::violations() const {
  return control("GET", "/violations").value("violations", nlohmann::json::array());
}

nlohmann::json DevServer::device(const std::string& uid) const {
  // value() returns its own array, which the loop keeps alive. An error reply gives an empty one,
  // so it ends like an unknown uid, in null.
  for (auto& d : control("GET", "/devices").value("devices", nlohmann::json::array()))
    if (d.value("device_uid", "") == uid) return d;
  return nullptr;
}

void DevServer::fault(const nlohmann::json& options) const {
  control("POST", "/faults", options);
}

}  // namespace zanto::testing
