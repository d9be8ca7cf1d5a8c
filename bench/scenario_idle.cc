#include <memory>
#include <thread>

#include <poll.h>

#include "proc_stats.h"
#include "scenario.h"
#include "waiting.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

namespace {

void runIdle(const ScenarioEnv& env, int polls, int seconds) {
  const std::string name = "idle-" + std::to_string(polls);
  auto session = env.open(name);
  if (!session.ok()) return env.emit(FailedRow(name, env.db, session.error().message()));
  Session& s = **session;
  const Endpoint& ep = s.endpoint();
  // Each poll waits past the window, so none returns inside it on its own.
  const std::string body = "{\"timeout_sec\":" + std::to_string(seconds + 30) + "}";

  std::this_thread::sleep_for(500ms);
  auto rss0 = s.RssMiB();
  auto threads0 = s.Threads();

  std::vector<std::unique_ptr<HttpConn>> conns;
  std::string openError;
  for (int i = 0; i < polls; ++i) {
    auto c =
        std::make_unique<HttpConn>(ep.host, ep.port, ep.apiKey, std::chrono::seconds(seconds + 60));
    if (base::Error err = c->Send("POST", "/v1/workers/poll", body)) {
      openError = Fmt("poll %d of %d: %s", i + 1, polls, err.message().c_str());
      break;
    }
    conns.push_back(std::move(c));
  }
  if (!openError.empty()) return env.emit(FailedRow(name, env.db, openError));

  // Give every poll time to reach its handler before the window opens.
  std::this_thread::sleep_for(1s);
  auto cpu0 = s.CpuSeconds();
  auto machine0 = MachineCpu::Now();
  auto pg0 = s.PgCountersNow();
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  long early = 0, lost = 0;
  std::vector<pollfd> fds(conns.size());
  while (Clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i)
      fds[i] = {conns[i]->fd(), POLLIN, 0};
    int ready = ::poll(fds.data(), fds.size(), 200);
    if (ready <= 0) continue;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Nothing should come back inside the window: count it, and poll again.
      auto reply = conns[i]->Receive();
      if (reply.ok())
        early++;
      else
        lost++;
      (void)conns[i]->Send("POST", "/v1/workers/poll", body);
    }
  }
  auto cpu1 = s.CpuSeconds();
  auto machine1 = MachineCpu::Now();
  auto pg1 = s.PgCountersNow();
  auto rss1 = s.RssMiB();
  auto threads1 = s.Threads();
  double window = SecondsBetween(start, Clock::now());
  conns.clear();  // the server sees each client go away and ends its poll

  // Still serving after the load?
  ApiClient api(ep, 5s);
  bool alive = WaitUntil(Clock::now() + 10s, 100ms, [&] {
    auto r = api.conn().Do("GET", "/v1/health");
    return r.ok() && r->status == 200;
  });

  Row row;
  row.scenario = name;
  row.database = DbName(env.db);
  std::string f = Fmt("%d waiting polls for %.0f s", polls, window);
  if (cpu0 && cpu1) {
    f += Fmt(": server CPU %.1f%% of one core", (*cpu1 - *cpu0) / window * 100);
  }
  if (rss0 && rss1) {
    f += Fmt(", RSS %.1f -> %.1f MiB (%.0f KiB per waiting poll)", *rss0, *rss1,
             (*rss1 - *rss0) * 1024 / polls);
  }
  if (threads0 && threads1) f += Fmt(", threads %ld -> %ld", *threads0, *threads1);
  if (pg0 && pg1) {
    // Parked polls cost the database one re-check a second, whatever their number.
    f += Fmt("; PostgreSQL transactions %.1f/s measured",
             (pg1->transactions - pg0->transactions) / window);
  }
  f += Fmt("; replies inside the window %ld, broken connections %ld; %s", early, lost,
           alive ? "server healthy afterwards" : "SERVER NOT ANSWERING afterwards");
  row.figures = f;
  if (cpu0 && cpu1) row.cpuSeconds = *cpu1 - *cpu0;
  row.machineBusyPercent = machine1.BusyPercentSince(machine0);
  row.peakRssMiB = s.PeakRssMiB();
  const bool up = alive && lost == 0;
  if (polls >= 1000 && cpu0 && cpu1 && rss0 && rss1) {
    const double corePercent = (*cpu1 - *cpu0) / window * 100;
    const double kibPerPoll = (*rss1 - *rss0) * 1024 / polls;
    row.goal = Fmt("<= 2%% of a core and <= 64 KiB per poll, stays up: %s",
                   up && corePercent <= 2 && kibPerPoll <= 64 ? "met" : "NOT met");
  } else {
    row.goal = Fmt("stays up: %s", up ? "met" : "NOT met");
  }
  env.emit(row);
}

}  // namespace

// Many workers wait in long polls with no task to hand out: the cost of
// waiting alone. A fresh server per size keeps the RSS baseline clean.
void RunIdle(const ScenarioEnv& env) {
  if (env.opt.shortRun) {
    runIdle(env, 100, 10);
    return;
  }
  runIdle(env, 100, 30);
  runIdle(env, 1000, 30);
}

}  // namespace ravlin::bench
