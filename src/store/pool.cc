#include "store/pool.h"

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
    if (ctx.Done()) return ctx.Err();
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.front());
      idle_.pop_front();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < maxOpen_) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Conn>> made = factory_();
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

void Pool::release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  if (!closed_ && !conn->broken() && static_cast<int>(idle_.size()) < maxIdle_) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  conn.reset();  // closing may take a round trip; never under the lock
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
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
