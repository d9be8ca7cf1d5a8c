/*
 * Maps method-and-path patterns to handlers, through a table of Handler members for the routes
 * that need a key and through free functions for the public ones.
 */
#include "api/handler.h"

namespace ravlin::api {

void RegisterRoutes(http::Router& router, const Handler& h) {
  using Method = void (Handler::*)(http::Request&, http::Response&) const;
  struct Route {
    const char* pattern;
    Method method;
  };
  // The text in braces is the name handlers pass to PathValue, so renaming {id} here means
  // changing them too.
  static constexpr Route kRoutes[] = {
      {"POST /v1/workflows", &Handler::CreateWorkflow},
      {"GET /v1/workflows", &Handler::ListWorkflows},
      {"GET /v1/workflows/{id}", &Handler::GetWorkflow},
      {"POST /v1/workflows/{id}/cancel", &Handler::CancelWorkflow},
      {"GET /v1/workflows/{id}/tasks", &Handler::ListWorkflowTasks},
      {"POST /v1/workers/poll", &Handler::PollTask},
      {"POST /v1/tasks/{id}/complete", &Handler::CompleteTask},
      {"POST /v1/tasks/{id}/fail", &Handler::FailTask},
      {"POST /v1/tasks/{id}/heartbeat", &Handler::HeartbeatTask},
      {"POST /v1/admin/api-keys", &Handler::CreateAPIKey},
  };
  for (const Route& r : kRoutes) {
    Method m = r.method;
    // The closure outlives the loop: it copies m and refers to h. For "GET /v1/workflows" it calls
    // h.ListWorkflows(req, res).
    router.Handle(r.pattern,
                  [&h, m](http::Request& req, http::Response& res) { (h.*m)(req, res); });
  }
}

void RegisterPublicRoutes(http::Router& router) {
  router.Handle("GET /v1/openapi.json", serveOpenAPI);
  // "/ui" alone is redirected here by the router.
  router.Handle("GET /ui/", serveConsole);
}

}  // namespace ravlin::api
