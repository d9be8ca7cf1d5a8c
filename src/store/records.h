#pragma once

#include <cstdint>
#include <string>

namespace ravlin::store {

// One row of `workflows`. Fields in the order of its JSON form.
struct Workflow {
  std::string id;
  std::string name;
  std::string tenant_id;
  std::string status;
  std::string input;   // JSON text; empty when none was given
  std::string output;  // combined JSON output once completed; empty before
  std::string error;   // "cancelled" once cancelled; empty otherwise
  int64_t timeout_sec = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// One row of `tasks`.
struct Task {
  std::string id;
  std::string workflow_id;
  std::string tenant_id;
  std::string name;
  std::string status;
  int64_t attempt = 0;
  int64_t max_attempts = 0;
  std::string input;
  std::string output;
  std::string error;
  std::string depends_on;  // sibling names joined by ","; empty when none
  int64_t scheduled_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  // The lease of the running attempt, where a read asks for it: its length
  // and the Unix second it runs out; 0 for none.
  int64_t lease_sec = 0;
  int64_t lease_expires_at = 0;
  // How many times the task has been claimed, this claim included; set by a
  // claim only, 0 elsewhere.
  int64_t claims = 0;
  // The Unix second its last dependency completed (for a task whose
  // dependencies name no sibling: its creation); 0 for a task without
  // dependencies, or one that became ready before the moment was kept. Set
  // by a claim only, 0 elsewhere.
  int64_t ready_at = 0;
};

// One row of `api_keys`. The key text itself is never stored, only its hash.
struct APIKey {
  std::string id;
  std::string key_hash;
  std::string tenant_id;
  std::string name;
  int64_t created_at = 0;
};

}  // namespace ravlin::store
