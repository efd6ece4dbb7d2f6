#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kvstore::http {

// One piece of work for the blocking workers. Run is called once, on a worker thread, and must
// not throw; the job may delete itself in it.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void Run() noexcept = 0;

 private:
  friend class BlockingWorkers;
  BlockingJob* next_ = nullptr;
};

// The threads that run work which blocks (symbolising a stack trace) so that the event loops
// never wait on it. Owned by the server; the number of threads is fixed at
// construction. Every job submitted before Stop runs to its end; the completion it posts keeps
// the caller's event loop alive (a work guard), so that loop must outlive the job.
class BlockingWorkers {
 public:
  explicit BlockingWorkers(unsigned threads);
  // Stops (see Stop) if that has not been done.
  ~BlockingWorkers();
  BlockingWorkers(const BlockingWorkers&) = delete;
  BlockingWorkers& operator=(const BlockingWorkers&) = delete;

  // Queues `job` and returns at once; the most recently idle worker takes it, so that a light
  // load keeps running on few, warm threads. After Stop the job runs on the calling thread.
  // Thread-safe.
  void Submit(BlockingJob* job);

  // Jobs submitted and not yet finished. Thread-safe.
  std::size_t Pending() const { return pending_.load(); }

  // Lets the workers finish every queued job, then joins them. Blocks; call it from a thread
  // that is not a worker.
  void Stop();

 private:
  // A POSIX semaphore rather than a condition variable, which re-takes the mutex marked as
  // contended on waking (a second futex call at every unlock), or std::binary_semaphore, which
  // spins through sched_yield before it sleeps.
  struct Worker {
    Worker() { sem_init(&ready, 0, 0); }
    ~Worker() { sem_destroy(&ready); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    sem_t ready;
    BlockingJob* job = nullptr;  // set under mu_ before ready is posted; nullptr: leave
  };

  void Serve(Worker& worker);

  std::mutex mu_;
  BlockingJob* head_ = nullptr;
  BlockingJob* tail_ = nullptr;
  std::vector<Worker*> idle_;  // the most recently idle last
  bool stopping_ = false;
  std::atomic<std::size_t> pending_{0};
  std::vector<Worker> workers_;
  std::vector<std::thread> threads_;
};

namespace blocking_detail {

// The outcome of one call, kept in the suspended caller's frame.
template <class R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
  template <class F>
  void Run(F& f) {
    try {
      value.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
  }
  R Take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
  template <class F>
  void Run(F& f) {
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

// Runs f on a worker, then hands the completion back to the handler's own executor. Deletes
// itself before the caller can resume, since the caller owns f and the outcome.
template <class F, class R, class Handler>
class Job final : public BlockingJob {
 public:
  Job(F& f, Outcome<R>& outcome, Handler handler)
      : f_(f), outcome_(outcome), work_(boost::asio::make_work_guard(handler)),
        handler_(std::move(handler)) {}

  void Run() noexcept override {
    outcome_.Run(f_);
    auto work = std::move(work_);
    Handler handler = std::move(handler_);
    delete this;
    boost::asio::post(work.get_executor(), std::move(handler));
  }

 private:
  F& f_;
  Outcome<R>& outcome_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace blocking_detail

// Runs `f` on one of `workers` and resumes the calling coroutine on its own executor with f's
// result. An exception thrown by `f` is rethrown in the caller. `f` may hold references to the
// caller's locals: the caller is suspended until `f` has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(BlockingWorkers& workers, F f) {
  using R = std::invoke_result_t<F&>;
  blocking_detail::Outcome<R> outcome;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&workers, &f, &outcome](auto handler) {
        workers.Submit(
            new blocking_detail::Job<F, R, decltype(handler)>(f, outcome, std::move(handler)));
      },
      boost::asio::use_awaitable);
  co_return outcome.Take();
}

}  // namespace kvstore::http
