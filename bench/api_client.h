#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "http_conn.h"

namespace ravlin::bench {

// Where the server listens: a loopback host and a port.
struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string apiKey;  // bearer key, empty in local mode
};

// Parses "http://HOST:PORT[/]"; refuses every host that is not loopback.
base::Result<Endpoint> ParseLoopbackURL(const std::string& url);

struct PolledTask {
  std::string id;
  std::string name;
  std::string input;  // the task's input JSON text
  int64_t attempt = 0;
};

// The server's API over one keep-alive connection; one thread at a time.
class ApiClient {
 public:
  explicit ApiClient(const Endpoint& ep,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // POST /v1/workflows with a prepared body; the new workflow's id.
  base::Result<std::string> CreateWorkflow(const std::string& body);
  // POST /v1/workers/poll; nullopt when the wait ended without a task (204).
  base::Result<std::optional<PolledTask>> Poll(int timeoutSec);
  // POST /v1/tasks/{id}/complete.
  base::Error Complete(const std::string& taskID, const std::string& outputJSON);
  // The status of one workflow ("" when not found).
  base::Result<std::string> WorkflowStatus(const std::string& id);
  // How many workflows GET /v1/workflows?status=...&limit=...&offset=... lists.
  base::Result<size_t> ListCount(const std::string& status, long long limit, long long offset);
  // GET /v1/workflows/{id} as received.
  base::Result<HttpReply> GetWorkflow(const std::string& id);

  HttpConn& conn() { return conn_; }

 private:
  HttpConn conn_;
};

}  // namespace ravlin::bench
