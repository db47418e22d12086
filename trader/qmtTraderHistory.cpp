/*
 * Fetches klines on one worker thread, in request order, within a weight budget per minute.
 * Request queues a job with a weak owner and a callback. Run takes jobs from the front, drops
 * those whose owner is gone, and waits while the weight spent in the last minute plus the next
 * job's would pass WeightPerMinute. It then fetches and decodes outside the lock and calls Done
 * only while the owner lives. Configure stops any worker, resets the budget and counters and
 * starts a new one; Stop empties the queue and joins the worker.
 */
#include "qmtTraderHistory.h"

#include <chrono>

#include "qmtSystem.h"

using Clock = std::chrono::steady_clock;

void TqmtTraderHistory::Configure(TConfig aConfig) {
  // Runs before the guard: Stop takes FLock itself and then joins a worker that needs FLock.
  Stop();
  std::lock_guard g(FLock);
  FConfig = std::move(aConfig);
  FSpent.clear();
  FRequests = FWeight = 0;
  // Cleared so the new worker's loop runs and Request accepts jobs again.
  FStop = false;
  FWorker = std::thread([this] { Run(); });
}

void TqmtTraderHistory::Stop() {
  {
    std::lock_guard g(FLock);
    FStop = true;
    // Dropped jobs never reach their Done callback.
    FQueue.clear();
  }
  FWake.notify_all();
  // The first Configure has no worker yet.
  if (FWorker.joinable()) FWorker.join();
}

bool TqmtTraderHistory::Spot() const {
  std::lock_guard g(FLock);
  return FConfig.Spot;
}

void TqmtTraderHistory::Request(const TRequest& aRequest, std::weak_ptr<void> aOwner, TDone aDone) {
  {
    std::lock_guard g(FLock);
    // After Stop the request is dropped and Done is never called.
    if (FStop) return;
    FQueue.push_back({aRequest, std::move(aOwner), std::move(aDone)});
  }
  FWake.notify_one();
}

std::uint64_t TqmtTraderHistory::Requests() const {
  std::lock_guard g(FLock);
  return FRequests;
}

std::uint64_t TqmtTraderHistory::WeightUsed() const {
  std::lock_guard g(FLock);
  return FWeight;
}

void TqmtTraderHistory::Run() {
  std::unique_lock l(FLock);
  while (!FStop) {
    if (FQueue.empty()) {
      // The wait releases FLock. Request and Stop wake it, and the loop checks FStop again.
      FWake.wait(l);
      continue;
    }
    // A request whose chart is gone costs nothing.
    if (FQueue.front().Owner.expired()) {
      FQueue.pop_front();
      continue;
    }
    const auto lNow = Clock::now();
    const int lWeight = KlineRequestWeight(FConfig.Spot, FQueue.front().Request.Limit);
    while (!FSpent.empty() && lNow - FSpent.front().first >= std::chrono::minutes(1)) FSpent.pop_front();
    int lUsed = 0;
    for (const auto& s : FSpent) lUsed += s.second;
    // An empty window always lets the job run, so a job heavier than the whole budget does not
    // wait forever.
    if (!FSpent.empty() && lUsed + lWeight > FConfig.WeightPerMinute) {
      // Request and Stop can also wake the wait; continue checks everything again, including
      // whether the front job's owner is still alive.
      FWake.wait_until(l, FSpent.front().first + std::chrono::minutes(1));
      continue;
    }
    TJob lJob = std::move(FQueue.front());
    FQueue.pop_front();
    // The weight is counted when the request is sent, so a failed fetch still uses the budget.
    FSpent.emplace_back(lNow, lWeight);
    ++FRequests;
    FWeight += static_cast<std::uint64_t>(lWeight);
    // Copied while locked, so the fetch below reads nothing shared after the unlock.
    const TFetch lFetch = FConfig.Fetch;
    // Unlocked so Request, Spot and the counters don't wait for the network.
    l.unlock();
    std::vector<TqmtKline> lKlines;
    std::string lProblem;
    try {
      if (!lFetch) throw std::runtime_error("not signed in");
      const std::string lText = lFetch(lJob.Request);
      // Keeps only the first 120 characters of the answer in the message.
      if (!DecodeKlines(lText, lKlines, UnixNowMs())) lProblem = "the answer is no list of klines: " + lText.substr(0, 120);
    } catch (const std::exception& e) {
      lProblem = e.what();
    }
    // Locking the owner keeps it alive for the callback, which runs on this thread without FLock.
    // A gone owner drops the result.
    if (std::shared_ptr<void> lOwner = lJob.Owner.lock()) lJob.Done(lJob.Request, lKlines, lProblem);
    l.lock();
  }
}
