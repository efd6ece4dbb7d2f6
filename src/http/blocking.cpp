#include "http/blocking.h"

#include <algorithm>

namespace kvstore::http {

// A job goes straight to the most recently idle worker, which is woken alone; only when every
// worker is busy does it wait in the queue, which a worker drains before it goes idle again.
BlockingWorkers::BlockingWorkers(unsigned threads) : workers_(std::max(1u, threads)) {
  idle_.reserve(workers_.size());
  threads_.reserve(workers_.size());
  for (Worker& worker : workers_) threads_.emplace_back([this, &worker] { Serve(worker); });
}

BlockingWorkers::~BlockingWorkers() { Stop(); }

void BlockingWorkers::Submit(BlockingJob* job) {
  ++pending_;
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    job->Run();
    --pending_;
    return;
  }
  if (idle_.empty()) {
    job->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = job;
    tail_ = job;
    return;
  }
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->job = job;
  lock.unlock();
  sem_post(&worker->ready);
}

void BlockingWorkers::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Idle workers are told to leave; busy ones leave once the queue is empty.
    for (Worker* worker : idle_) {
      worker->job = nullptr;
      sem_post(&worker->ready);
    }
    idle_.clear();
  }
  for (std::thread& thread : threads_) thread.join();
}

void BlockingWorkers::Serve(Worker& worker) {
  std::unique_lock lock(mu_);
  for (;;) {
    BlockingJob* job = head_;
    if (job) {
      head_ = job->next_;
      if (!head_) tail_ = nullptr;
      lock.unlock();
    } else {
      if (stopping_) return;
      idle_.push_back(&worker);
      lock.unlock();
      // sem_wait fails only when a signal interrupts it.
      while (sem_wait(&worker.ready) != 0) {
      }
      job = std::exchange(worker.job, nullptr);
      if (!job) return;
    }
    job->Run();
    --pending_;
    lock.lock();
  }
}

}  // namespace kvstore::http
