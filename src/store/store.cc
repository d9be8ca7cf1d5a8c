#include "store/store.h"

#include "base/quiet_thread.h"
#include "store/store_impl.h"
#include "store/tx.h"

namespace ravlin::store {

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  (void)Close();
}

Error Store::Close() {
  // Leased connections are closed by their holders as they come back, so a
  // call still running on another thread never sees its connection vanish.
  impl_->checkpointer.reset();
  impl_->pool->Close();
  impl_->readPool->Close();
  return Error();
}

Error Store::Ping(const Context& ctx) {
  Result<Lease> lease = impl_->pool->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return lease->conn().Ping(ctx);
}

const Driver& Store::driver() const {
  return impl_->driver;
}

std::string Store::rebind(std::string_view query) const {
  return impl_->rebind(query);
}

Result<std::unique_ptr<Listener>> Store::Listen(std::string channel, Listener::OnNotify onNotify,
                                                Listener::OnConnected onConnected) {
  if (impl_->pool->closed()) return Pool::ClosedError();
  if (impl_->driver != "postgres") return std::unique_ptr<Listener>();
  return Listener::Start(impl_->connStr, std::move(channel), std::move(onNotify),
                         std::move(onConnected));
}

Result<std::unique_ptr<Tx>> Store::Begin(const Context& ctx) {
  return Tx::Begin(impl_->pool, ctx);
}

Result<std::unique_ptr<Tx>> Store::BeginWrite(const Context& ctx) {
  // `pool` is the writable one: on SQLite its one connection is the writer.
  return Begin(ctx);
}

bool Store::pipelinedWrites() const {
  return impl_->driver == "postgres";
}

Checkpointer::Checkpointer(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {
  thread_ = base::QuietThread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
      lock.unlock();
      round();
      lock.lock();
    }
  });
}

namespace {
// Frames (pages) the log may hold before a checkpoint waits for readers to
// move on, so that the log starts over: about 16 MiB with 4 KiB pages.
constexpr int64_t kRestartFrames = 4096;
}  // namespace

void Checkpointer::round() {
  // PASSIVE copies what no reader still needs and never waits. But with
  // readers always at work the log is never wholly copied while some reader
  // holds an older snapshot, and a log that is never started over grows
  // without bound; past a size, RESTART waits for the readers (briefly
  // holding back the writer), copies the rest and has the next commit start
  // at the top of the file. The file is kept, not emptied: commits then
  // overwrite its blocks, which syncs far faster than appending to it.
  const Context ctx = Context::Background();
  Result<std::unique_ptr<Cursor>> c = conn_->Query(ctx, "PRAGMA wal_checkpoint(PASSIVE)", {});
  if (!c.ok() || !(*c)->Next()) return;
  Result<int64_t> frames = (*c)->row().Int64(1);
  c->reset();
  if (frames.ok() && *frames >= kRestartFrames) {
    (void)conn_->ExecScript("PRAGMA wal_checkpoint(RESTART);");
  }
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<int64_t> Store::ExecForTest(const Context& ctx, std::string_view sql, Args args) {
  return impl_->db.ExecContext(ctx, sql, args);
}

Result<std::vector<std::vector<std::optional<std::string>>>> Store::QueryForTest(
    const Context& ctx, std::string_view sql, Args args) {
  Result<Rows> rows = impl_->db.QueryContext(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<std::vector<std::optional<std::string>>> out;
  while (rows->Next()) {
    const RowValues& row = rows->row();
    auto& cols = out.emplace_back();
    for (size_t i = 0; i < row.size(); ++i) {
      Result<std::optional<std::string>> v = row.NullText(i);
      if (!v.ok()) return v.error();
      cols.push_back(std::move(v).value());
    }
  }
  if (Error err = rows->Err()) return err;
  return out;
}

}  // namespace ravlin::store
