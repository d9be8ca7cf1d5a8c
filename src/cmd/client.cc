#include "cmd/client.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "cmd/cli.h"
#include "cmd/http_client.h"
#include "cmd/table.h"
#include "json/binder.h"
#include "json/rewrite.h"
#include "json/value.h"
#include "json/writer.h"

namespace ravlin::cmd {

namespace {

// Writes everything or ends the process with status 1: a command whose result
// (a new key, shown once) did not reach its output has not succeeded. There
// is nowhere left to say so.
void print(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(1);
    s.remove_prefix(size_t(n));
  }
}

// Scans args[3..] for the flags; a flag takes the next argument as its value
// (the last occurrence wins); a flag with nothing after it is ignored.
void scanFlags(const std::vector<std::string>& args,
               std::initializer_list<std::pair<std::string_view, std::string*>> flags) {
  for (size_t i = 3; i < args.size(); ++i) {
    for (const auto& [name, value] : flags) {
      if (args[i] == name && i + 1 < args.size()) {
        *value = args[++i];
        break;
      }
    }
  }
}

// True when `body` is one JSON value followed by nothing but white space.
bool wholeValue(std::string_view body, json::Value* out) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return false;
  size_t end = size_t(v->raw.data() + v->raw.size() - body.data());
  for (size_t i = end; i < body.size(); ++i) {
    char c = body[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  *out = std::move(v).value();
  return true;
}

std::string cellText(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->type == json::Type::kString) return v->str;
  if (v->type == json::Type::kNumber)
    return formatNumber(std::strtod(std::string(v->raw).c_str(), nullptr));
  return std::string(v->raw);
}

// Times are whole seconds: shown as the integer they are, not as a double
// (1797405236 rather than 1.797405236e+09). Anything else reads as any cell.
std::string timeCellText(const json::Value* v) {
  if (v != nullptr && v->type == json::Type::kNumber) {
    base::Result<int64_t> n = json::ParseInt(*v);
    if (n.ok()) return std::to_string(*n);
  }
  return cellText(v);
}

const json::Value* member(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) found = &v;  // the later duplicate wins
  }
  return found;
}

// A tenant's text for a terminal: control characters (C0, DEL and C1) shown
// as \u escapes, so that a carriage return or an escape sequence in a name
// or an error cannot move the cursor, print over a row or retitle the window.
std::string terminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto escape = [&out](unsigned c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      escape(static_cast<unsigned char>(s[++i]));  // U+0080 to U+009F in UTF-8
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The names of a JSON list joined by ",", as they were given at creation.
std::string joinedNames(const json::Value* v) {
  if (v == nullptr || v->type != json::Type::kArray) return terminalText(cellText(v));
  std::string out;
  for (const json::Value& item : v->items) {
    if (!out.empty()) out.push_back(',');
    out += terminalText(cellText(&item));
  }
  return out;
}

// A table row is one line: a text is cut at its first line break.
std::string firstLine(std::string s) {
  size_t cut = s.find_first_of("\r\n");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}

}  // namespace

void runWorkflowsList(const std::vector<std::string>& args) {
  std::string status;
  scanFlags(args, {{"--status", &status}});
  APIClient client = getAPIClient();
  std::string url = client.baseURL + "/v1/workflows";
  if (!status.empty()) url += "?status=" + queryEscape(status);
  std::string body = doReq("GET", url, nullptr, client.key);

  Table table;
  table.AddRow({"ID", "NAME", "STATUS", "CREATED_AT"});
  json::Value list;
  if (wholeValue(body, &list) && list.type == json::Type::kArray) {
    for (const json::Value& wf : list.items) {
      if (wf.type != json::Type::kObject) continue;
      table.AddRow({cellText(member(wf, "id")), cellText(member(wf, "name")),
                    cellText(member(wf, "status")), timeCellText(member(wf, "created_at"))});
    }
  }
  print(table.Render());
}

void runWorkflowsGet(const std::vector<std::string>& args) {
  if (args.size() < 4) failWith("Usage: ravlin workflows get <id>");
  APIClient client = getAPIClient();
  std::string body =
      doReq("GET", client.baseURL + "/v1/workflows/" + pathEscape(args[3]), nullptr, client.key);
  print(json::Indent(body, "  ") + "\n");
}

void runWorkflowsTasks(const std::vector<std::string>& args) {
  if (args.size() < 4) failWith("Usage: ravlin workflows tasks <id>");
  APIClient client = getAPIClient();
  std::string body =
      doReq("GET", client.baseURL + "/v1/workflows/" + pathEscape(args[3]) + "/tasks", nullptr,
            client.key);

  Table table;
  table.AddRow({"NAME", "STATUS", "ATTEMPT", "DEPENDS_ON", "ERROR"});
  json::Value list;
  if (wholeValue(body, &list) && list.type == json::Type::kArray) {
    for (const json::Value& t : list.items) {
      if (t.type != json::Type::kObject) continue;
      table.AddRow(
          {terminalText(cellText(member(t, "name"))), terminalText(cellText(member(t, "status"))),
           terminalText(cellText(member(t, "attempt")) + "/" + cellText(member(t, "max_attempts"))),
           joinedNames(member(t, "depends_on")),
           terminalText(firstLine(cellText(member(t, "error"))))});
    }
  }
  print(table.Render());
}

void runWorkflowsCancel(const std::vector<std::string>& args) {
  if (args.size() < 4) failWith("Usage: ravlin workflows cancel <id>");
  APIClient client = getAPIClient();
  const std::string empty;
  doReq("POST", client.baseURL + "/v1/workflows/" + pathEscape(args[3]) + "/cancel", &empty,
        client.key);
  print("Workflow cancelled successfully\n");
}

void runAPIKeysCreate(const std::vector<std::string>& args) {
  std::string name;
  std::string tenant;
  scanFlags(args, {{"--name", &name}, {"--tenant", &tenant}});
  if (tenant.empty()) failWith("--tenant is required");
  APIClient client = getAPIClient();
  json::Writer w;
  w.BeginObject().Key("name").String(name).Key("tenant_id").String(tenant).EndObject();
  const std::string payload = w.Take();
  std::string body = doReq("POST", client.baseURL + "/v1/admin/api-keys", &payload, client.key);
  print(json::Indent(body, "  ") + "\n");
}

}  // namespace ravlin::cmd
