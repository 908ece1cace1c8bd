// A two-thread io_context for tests of coroutines, with a call that runs one to its end.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/asio.h"

namespace orvo::testing {

// Runs one coroutine on a strand of a two-thread io_context and returns its result.
class Runtime {
 public:
  Runtime() : work_(server::asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
      thread.join();
  }
  template <class T>
  T run(server::Task<T> task) {
    return start(std::move(task)).get();
  }
  // Starts the coroutine; its result comes through the future.
  template <class T>
  std::future<T> start(server::Task<T> task) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    server::asio::co_spawn(server::asio::make_strand(context_), std::move(task),
                           [result](std::exception_ptr failure, T value) {
                             if (failure) {
                               result->set_exception(failure);
                             } else {
                               result->set_value(std::move(value));
                             }
                           });
    return future;
  }

 private:
  server::asio::io_context context_{2};
  server::asio::executor_work_guard<server::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace orvo::testing
