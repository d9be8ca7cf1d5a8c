#include "e2e/harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json/value.h"
#include "testing/fresh_database.h"

namespace ravlin::e2e {

using namespace std::chrono_literals;

std::string binaryPath() {
  const char* bin = std::getenv("RAVLIN_BIN");
  return bin ? bin : "./ravlin";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int connectLoopback(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(out);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = char(std::tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' '))
      value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

std::vector<char*> makeEnv(const std::map<std::string, std::string>& env,
                           std::vector<std::string>* storage) {
  // A clean environment keeps the caller's RAVLIN_* settings out of the test.
  const char* keep[] = {"PATH",          "HOME",         "TZ",          "ASAN_OPTIONS",
                        "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  for (const char* k : keep) {
    if (const char* v = std::getenv(k); v != nullptr && env.find(k) == env.end()) {
      storage->push_back(std::string(k) + "=" + v);
    }
  }
  for (const auto& [k, v] : env)
    storage->push_back(k + "=" + v);
  std::vector<char*> out;
  for (auto& s : *storage)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& outPath, const std::string& cwd) {
  std::vector<std::string> storage;
  std::vector<char*> envp = makeEnv(env, &storage);
  std::vector<std::string> argvStore = args;
  std::vector<char*> argv;
  for (auto& a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string bin = binaryPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool pgAvailable() {
  const char* url = std::getenv("RAVLIN_TEST_PG");
  if (url != nullptr && *url != '\0') return true;
  const char* require = std::getenv("RAVLIN_REQUIRE_PG");
  if (require != nullptr && std::string(require) == "1") {
    ADD_FAILURE() << "RAVLIN_TEST_PG is not set but PostgreSQL tests are required";
  }
  return false;
}

std::string freshPostgresURL() {
  std::string name = testing::randomName("e2e_");
  testing::adminExec("CREATE DATABASE " + name);
  return testing::withDatabase(testing::envOr("RAVLIN_TEST_PG"), name);
}

void dropPostgresDatabase(const std::string& url) {
  std::string noQuery = url.substr(0, url.find('?'));
  testing::adminExec("DROP DATABASE " + noQuery.substr(noQuery.rfind('/') + 1) + " WITH (FORCE)");
}

std::string execSQL(const std::string& dsn, const std::string& sql) {
  std::string out;
  if (dsn.rfind("postgres://", 0) == 0 || dsn.rfind("postgresql://", 0) == 0) {
    PGconn* conn = PQconnectdb(dsn.c_str());
    PGresult* res = PQexec(conn, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "SQL failed: " << sql << ": " << PQerrorMessage(conn);
    } else if (st == PGRES_TUPLES_OK && PQntuples(res) > 0) {
      out = PQgetvalue(res, 0, 0);
    }
    PQclear(res);
    PQfinish(conn);
    return out;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(dsn.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(db);
  } else {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      if (t) out = reinterpret_cast<const char*>(t);
    } else if (rc != SQLITE_DONE) {
      ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(db);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

namespace {
// The folders tempDir made, removed once every test has run. A run with a
// failure keeps them: the servers' logs and databases in them are what one
// reads to see why.
class TempDirs : public ::testing::Environment {
 public:
  void Add(std::string dir) {
    std::lock_guard lock(mu_);
    dirs_.push_back(std::move(dir));
  }
  void TearDown() override {
    std::lock_guard lock(mu_);
    if (::testing::UnitTest::GetInstance()->Failed()) {
      if (!dirs_.empty()) {
        std::cerr << "e2e: " << dirs_.size() << " temporary folders kept, the first "
                  << dirs_.front() << "\n";
      }
      return;
    }
    for (const std::string& dir : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    dirs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

// gtest owns the environment and tears it down after the last test.
TempDirs& tempDirs() {
  static TempDirs* dirs = static_cast<TempDirs*>(::testing::AddGlobalTestEnvironment(new TempDirs));
  return *dirs;
}
// Registered before main runs the tests, whether or not a test makes a folder.
[[maybe_unused]] TempDirs& registered = tempDirs();
}  // namespace

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ravlin-e2e-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) return std::string();
  tempDirs().Add(made);
  return made;
}

Reply request(const std::string& method, const std::string& url, const std::string& body,
              const std::vector<std::string>& headers, bool head) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers)
    list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

Server::Server(Options opts) {
  start(std::move(opts));
}

Server Server::OnPort(int port, std::map<std::string, std::string> env,
                      std::vector<std::string> args) {
  env["RAVLIN_PORT"] = std::to_string(port);
  return Server(Options{std::move(env), std::move(args), true});
}

void Server::start(Options opts) {
  static int counter = 0;
  std::string dir = tempDir();
  outPath_ = dir + "/stdout-" + std::to_string(++counter) + ".log";
  std::vector<std::string> args = {"ravlin", "server", "start"};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  auto it = opts.env.find("RAVLIN_PORT");
  port_ = it != opts.env.end() ? std::atoi(it->second.c_str()) : 8080;
  for (size_t i = 3; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") port_ = std::atoi(args[i + 1].c_str());
  }
  if (opts.env.find("RAVLIN_DB") == opts.env.end()) opts.env["RAVLIN_DB"] = dir + "/ravlin.db";
  pid_ = spawn(args, opts.env, outPath_, dir);
  if (opts.waitReady) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      Reply r = request("GET", url() + "/v1/health");
      if (r.status == 200) return;
      if (wait(0ms).has_value()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "server did not become ready; output:\n" << output();
  }
}

Server::Server(Server&& other) noexcept
    : pid_(other.pid_),
      port_(other.port_),
      outPath_(std::move(other.outPath_)),
      exited_(other.exited_),
      status_(other.status_) {
  other.pid_ = -1;
}

Server::~Server() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Server::output() const {
  return readFile(outPath_);
}

std::vector<std::string> Server::lines() const {
  std::vector<std::string> out;
  std::stringstream ss(output());
  std::string line;
  while (std::getline(ss, line))
    out.push_back(line);
  return out;
}

bool Server::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    if (output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void Server::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Server::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

CLIResult runCLI(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  std::string dir = tempDir();
  std::string outPath = dir + "/cli.out";
  std::vector<std::string> full = {"ravlin"};
  full.insert(full.end(), args.begin(), args.end());
  pid_t pid = spawn(full, env, outPath, dir);
  int st = 0;
  ::waitpid(pid, &st, 0);
  CLIResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readFile(outPath);
  std::filesystem::remove_all(dir);
  return r;
}

int runCLIWritingTo(const std::string& outPath, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  std::string dir = tempDir();
  std::vector<std::string> full = {"ravlin"};
  full.insert(full.end(), args.begin(), args.end());
  pid_t pid = spawn(full, env, outPath, dir);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::filesystem::remove_all(dir);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string m = jsonField(l, "msg");
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

std::string jsonField(const std::string& body, const std::string& key) {
  auto v = json::DecodeFirst(body);
  if (!v.ok() || v->type != json::Type::kObject) return "";
  for (const auto& [k, m] : v->members) {
    if (k == key) return m.type == json::Type::kString ? m.str : std::string(m.raw);
  }
  return "";
}

long long jsonInt(const std::string& body, const std::string& key) {
  return std::atoll(jsonField(body, key).c_str());
}

}  // namespace ravlin::e2e
