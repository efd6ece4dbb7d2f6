#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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
  friend class BlockingQueue;
  BlockingJob* next_ = nullptr;
};

// Sets the number of blocking workers (default 16); takes effect only before
// the first SubmitBlocking call, which starts them. They live until the process ends.
void SetBlockingThreads(unsigned count);

// Queues `job` for a worker and returns at once. The most recently idle worker takes it, so
// that a light load keeps running on few, warm threads. Thread-safe.
void SubmitBlocking(BlockingJob* job);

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

// Runs `f` on a blocking worker and resumes the calling coroutine on its own executor with f's
// result. An exception thrown by `f` is rethrown in the caller. `f` may hold references to the
// caller's locals: the caller is suspended until `f` has returned.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(F f) {
  using R = std::invoke_result_t<F&>;
  blocking_detail::Outcome<R> outcome;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&f, &outcome](auto handler) {
        SubmitBlocking(new blocking_detail::Job<F, R, decltype(handler)>(f, outcome,
                                                                         std::move(handler)));
      },
      boost::asio::use_awaitable);
  co_return outcome.Take();
}

}  // namespace kvstore::http
