#pragma once

#include <string>

#include "api/task_gauges.h"
#include "engine/engine.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "store/store.h"

namespace ravlin::api {

// The endpoint handlers and their shared state. Built once at start-up and
// shared read-only by every request thread.
class Handler {
 public:
  Handler(store::Store& store, engine::Engine& engine, std::string adminKey)
      : Store(store), Engine(engine), AdminKey(std::move(adminKey)) {}

  // Wraps `next` (the inner router) with bearer-key authentication, or, in
  // local mode, with the empty tenant.
  http::HandlerFunc AuthMiddleware(http::HandlerFunc next) const;

  void CreateWorkflow(http::Request& r, http::Response& w) const;
  void ListWorkflows(http::Request& r, http::Response& w) const;
  void GetWorkflow(http::Request& r, http::Response& w) const;
  void CancelWorkflow(http::Request& r, http::Response& w) const;
  void ListWorkflowTasks(http::Request& r, http::Response& w) const;
  void PollTask(http::Request& r, http::Response& w) const;
  void CompleteTask(http::Request& r, http::Response& w) const;
  void FailTask(http::Request& r, http::Response& w) const;
  void HeartbeatTask(http::Request& r, http::Response& w) const;
  void CreateAPIKey(http::Request& r, http::Response& w) const;
  // GET /metrics: the engine's metrics in Prometheus's text format. Open in
  // local mode; else it needs the admin key (or another key of the admin
  // tenant) as a bearer token.
  void Metrics(http::Request& r, http::Response& w) const;

  store::Store& Store;         // shared, not owned
  engine::Engine& Engine;      // shared, not owned
  const std::string AdminKey;  // empty: local mode, no authentication

 private:
  mutable TaskGauges taskGauges_;  // thread-safe on its own

  // Fails the running attempt of `task` and writes the reply; false, with
  // nothing written, when the attempt was no longer running.
  bool failAttempt(const store::Task& task, const std::string& failure, http::Response& w) const;
};

// Registers the API routes that need a key on the inner router, bound to
// `h`, which must outlive the router.
void RegisterRoutes(http::Router& router, const Handler& h);

// Registers what is served without a key on the outer router: the OpenAPI
// document at /v1/openapi.json and the web console under /ui/.
void RegisterPublicRoutes(http::Router& router);

// The handlers behind RegisterPublicRoutes.
void serveConsole(http::Request& r, http::Response& w);
void serveOpenAPI(http::Request& r, http::Response& w);

}  // namespace ravlin::api
