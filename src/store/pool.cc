#include "store/pool.h"

#include <vector>

namespace ravlin::store {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Result;

Lease::~Lease() {
  if (conn_ != nullptr) pool_->release(std::move(conn_));
}

std::shared_ptr<Pool> Pool::Make(Factory factory, int maxOpen, int maxIdle) {
  return std::shared_ptr<Pool>(new Pool(std::move(factory), maxOpen, maxIdle));
}

Error Pool::ClosedError() {
  return Error("store is closed", ErrorKind::kClosed);
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ClosedError();
    if (ctx.Done()) {
      // This waiter may have been the one woken for what is free now; left
      // unpassed, the wake-up would leave the next waiter asleep beside it.
      if (!idle_.empty() || open_ < maxOpen_) cv_.notify_one();
      return ctx.Err();
    }
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      lock.unlock();
      // A connection whose server went away while it waited would fail the
      // caller's first statement; it is closed and the next one tried.
      if (!conn->closedWhileIdle()) return Lease(shared_from_this(), std::move(conn));
      conn.reset();
      lock.lock();
      --open_;
      cv_.notify_one();
      continue;
    }
    if (open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Conn>> made = factory_(ctx);
      if (!made.ok()) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return made.error();
      }
      return Lease(shared_from_this(), std::move(made).value());
    }
    auto ready = [&] { return closed_ || !idle_.empty() || open_ < maxOpen_; };
    if (auto deadline = ctx.deadline()) {
      cv_.wait_until(lock, ctx.token(), *deadline, ready);
    } else {
      cv_.wait(lock, ctx.token(), ready);
    }
  }
}

namespace {
// How long a connection beyond the idle limit may wait for reuse.
constexpr auto kSurplusIdleGrace = std::chrono::seconds(1);
}  // namespace

void Pool::release(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> toClose;
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!closed_ && !conn->broken()) {
    idle_.push_back({std::move(conn), now});
  } else {
    toClose.push_back(std::move(conn));
    --open_;
  }
  while (static_cast<int>(idle_.size()) > maxIdle_ &&
         now - idle_.front().since >= kSurplusIdleGrace) {
    toClose.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  toClose.clear();  // closing may take a round trip; never under the lock
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace ravlin::store
