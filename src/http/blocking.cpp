#include "http/blocking.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kvstore::http {

// Jobs waiting for a worker, and the idle workers. A job goes straight to the most recently
// idle worker, which is woken alone; only when every worker is busy does it wait in the queue,
// which a worker drains before it goes idle again.
class BlockingQueue {
 public:
  explicit BlockingQueue(unsigned threads) : workers_(threads) {
    idle_.reserve(threads);
    for (Worker& worker : workers_) {
      std::thread([this, &worker] { Serve(worker); }).detach();
    }
  }

  void Submit(BlockingJob* job) {
    std::unique_lock lock(mu_);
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

 private:
  // A POSIX semaphore rather than a condition variable, which re-takes the mutex marked as
  // contended on waking (a second futex call at every unlock), or std::binary_semaphore, which
  // spins through sched_yield before it sleeps.
  struct Worker {
    Worker() { sem_init(&ready, 0, 0); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    sem_t ready;
    BlockingJob* job = nullptr;  // set under mu_ before ready is posted
  };

  void Serve(Worker& worker) {
    std::unique_lock lock(mu_);
    for (;;) {
      BlockingJob* job = head_;
      if (job) {
        head_ = job->next_;
        if (!head_) tail_ = nullptr;
        lock.unlock();
      } else {
        idle_.push_back(&worker);
        lock.unlock();
        // sem_wait fails only when a signal interrupts it.
        while (sem_wait(&worker.ready) != 0) {
        }
        job = std::exchange(worker.job, nullptr);
      }
      job->Run();
      lock.lock();
    }
  }

  std::mutex mu_;
  BlockingJob* head_ = nullptr;
  BlockingJob* tail_ = nullptr;
  std::vector<Worker*> idle_;  // the most recently idle last
  std::vector<Worker> workers_;
};

namespace {

std::atomic<unsigned> pool_size{16};

BlockingQueue& Queue() {
  // Never destroyed: a worker may still be finishing a call when the process ends.
  static auto* queue = new BlockingQueue(std::max(1u, pool_size.load()));
  return *queue;
}

}  // namespace

void SetBlockingThreads(unsigned count) { pool_size.store(count); }

void SubmitBlocking(BlockingJob* job) { Queue().Submit(job); }

}  // namespace kvstore::http
