/*
 * Takes mails from any thread into a bounded queue and sends them one at a time, in order, on a
 * single thread that the first push starts. One mutex guards the queue, the flags and the thread
 * start. One condition variable serves both the worker waiting for jobs and the callers waiting
 * for it to go idle, which is why it is signalled with notify_all.
 */
#include "mail/deferred.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "mail/send_email.hpp"

namespace mail {

namespace {

struct Job {
  std::shared_ptr<storage::Pool> pool;
  std::string to;
  std::string subject;
  std::string body;
  std::string what;
};

class Sender {
 public:
  // Mails still queued are sent before the join returns, because run leaves only on an empty
  // queue.
  ~Sender() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void push(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kDeferredMailsMax) {
        core::log::warn("Mail queue full: {} to {} dropped", job.what, job.to);
        return;
      }
      queue_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    // Gives up after 120 seconds without telling the caller.
    changed_.wait_for(lock, std::chrono::seconds(120), [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Set before the unlock: the queue may be empty while this mail is still being sent, and
      // wait_idle must not take that for idle.
      busy_ = true;
      lock.unlock();
      auto sent = send_email(*job.pool, job.to, job.subject, job.body);
      if (!sent) core::log::warn("Failed to send {} to {}: {}", job.what, job.to, sent.error().text());
      // Lets go of the pool and the mail text before idle is reported.
      job = Job{};
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Sender& sender() {
  static Sender instance;
  return instance;
}

}  // namespace

void send_email_later(std::shared_ptr<storage::Pool> pool, std::string to, std::string subject, std::string body,
                      std::string what) {
  sender().push(Job{std::move(pool), std::move(to), std::move(subject), std::move(body), std::move(what)});
}

void wait_for_deferred_mails() { sender().wait_idle(); }

}  // namespace mail
