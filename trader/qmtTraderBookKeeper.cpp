/*
 * Keeps one local order book per held symbol, fed by depth events on the stream thread and by REST
 * snapshots fetched on one worker thread. The keeper, its worker and every THold share TState.
 * MapLock guards the symbol map, Config and the Holders counts; QueueLock guards the snapshot
 * queue, the weight spent and each entry's Queued flag; each TEntry's own Lock guards its book,
 * Problem and Resets. When an event or a failed fetch calls for a snapshot, Ask queues the entry
 * with a due time. Run takes the earliest due entry once the last minute's spent weight leaves
 * room, and Fetch applies the answer unless ResetAll ran while it was in flight.
 */
#include "qmtTraderBookKeeper.h"

#include <algorithm>
#include <cctype>

#include "qmtTraderData_Log.h"
#include "qmtTraderHelpers.h"

using Clock = std::chrono::steady_clock;

// An entry can outlive its map slot: the queue or a running Fetch may still own it, and Fetch
// checks Holders to skip it then.
struct TqmtTraderBookKeeper::TEntry {
  explicit TEntry(std::string aSymbol, TMarket aMarket) : Symbol(std::move(aSymbol)), Book(aMarket) {}
  const std::string Symbol;  // upper case
  mutable std::mutex Lock;   // the book and Problem
  TqmtLocalOrderBook Book;
  std::string Problem;
  // Atomic so readers can poll it without Lock. It is raised on every event applied, every
  // snapshot outcome, every reset and every reconfigure.
  std::atomic<std::uint64_t> Version{0};
  int Holders = 0;          // under the state's map lock
  bool Queued = false;      // under the state's queue lock
  int Failures = 0;         // snapshot failures in a row (worker)
  std::uint64_t Resets = 0;  // under Lock: connections lost; a snapshot asked for before one is dropped
};

struct TqmtTraderBookKeeper::TState {
  // With is_transparent and std::equal_to<>, find takes OnDepthMessage's string_view directly,
  // with no std::string built per event.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view a) const { return std::hash<std::string_view>{}(a); }
  };
  mutable std::shared_mutex MapLock;
  // By the lower-case symbol, as the stream names it.
  std::unordered_map<std::string, std::shared_ptr<TEntry>, TextHash, std::equal_to<>> Books;
  TConfig Config;  // under MapLock (the worker copies what it needs)

  std::mutex QueueLock;
  std::condition_variable Wake;
  std::deque<std::pair<std::shared_ptr<TEntry>, Clock::time_point>> Queue;
  std::deque<std::pair<Clock::time_point, int>> Spent;  // the weight of the last minute's snapshots
  bool Stop = false;
  std::thread Worker;
  std::atomic<std::uint64_t> Snapshots{0}, Weight{0}, Events{0};

  // An entry already queued is not queued twice, so its earlier due time stands: a retry due in 4
  // s is not brought forward by an event asking now. After StopWorker nothing is queued. The
  // notify is sent after the lock is released.
  void Ask(const std::shared_ptr<TEntry>& aEntry, Clock::duration aAfter = {}) {
    {
      std::lock_guard g(QueueLock);
      if (aEntry->Queued || Stop) return;
      aEntry->Queued = true;
      Queue.emplace_back(aEntry, Clock::now() + aAfter);
    }
    Wake.notify_one();
  }

  void Run();
  void Fetch(const std::shared_ptr<TEntry>& aEntry);
};

namespace {
std::string LowerText(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}
std::string UpperText(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return aText;
}
}  // namespace

// Each pass re-examines everything from the start, because a wait can end early through a notify
// or spuriously.
void TqmtTraderBookKeeper::TState::Run() {
  std::unique_lock l(QueueLock);
  while (!Stop) {
    if (Queue.empty()) {
      Wake.wait(l);
      continue;
    }
    // The one whose time has come first.
    auto lNext = std::min_element(Queue.begin(), Queue.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto lNow = Clock::now();
    if (lNext->second > lNow) {
      Wake.wait_until(l, lNext->second);
      continue;
    }
    // The budget: what snapshots cost in the last minute.
    int lWeight, lBudget;
    {
      std::shared_lock m(MapLock);
      lWeight = Config.Weight, lBudget = Config.WeightPerMinute;
    }
    while (!Spent.empty() && lNow - Spent.front().first >= std::chrono::minutes(1)) Spent.pop_front();
    int lUsed = 0;
    for (const auto& s : Spent) lUsed += s.second;
    // Weight 50 against 1200 allows 24 snapshots in any rolling minute, and the 25th waits until
    // the oldest record is a minute old. The empty check lets one snapshot through even when
    // Weight alone exceeds the budget.
    if (!Spent.empty() && lUsed + lWeight > lBudget) {
      Wake.wait_until(l, Spent.front().first + std::chrono::minutes(1));
      continue;
    }
    // The entry is dequeued and charged before the unlock, so a failed fetch still counts against
    // the budget. Clearing Queued lets Fetch ask for the entry again. Releasing the lock during
    // the request keeps Ask on the stream thread from blocking.
    std::shared_ptr<TEntry> lEntry = std::move(lNext->first);
    Queue.erase(lNext);
    lEntry->Queued = false;
    Spent.emplace_back(lNow, lWeight);
    l.unlock();
    Fetch(lEntry);
    l.lock();
  }
}

// Config is copied under the shared lock, so the request runs without MapLock.
void TqmtTraderBookKeeper::TState::Fetch(const std::shared_ptr<TEntry>& aEntry) {
  TFetch lFetch;
  int lLimit, lWeight;
  {
    std::shared_lock m(MapLock);
    if (aEntry->Holders == 0) return;  // nobody shows it any more
    lFetch = Config.Fetch;
    lLimit = Config.Limit, lWeight = Config.Weight;
  }
  // With no fetch function, before Configure or after Stop, nothing happens and nothing is queued
  // again.
  if (!lFetch) return;
  std::uint64_t lResets;
  {
    std::lock_guard g(aEntry->Lock);
    // Read before the request and compared after it, to tell whether ResetAll ran in between.
    lResets = aEntry->Resets;
  }
  std::string lText, lProblem;
  try {
    lText = lFetch(aEntry->Symbol, lLimit);
  } catch (const std::exception& e) {
    lProblem = e.what();
  }
  ++Snapshots;
  Weight += static_cast<std::uint64_t>(lWeight);
  TqmtDepthEvent lSnapshot;
  // Only the first 120 characters of the answer are kept for the message.
  if (lProblem.empty() && !DecodeDepthSnapshot(lText, lSnapshot)) lProblem = "the answer is no order book: " + lText.substr(0, 120);
  TqmtLocalOrderBook::TAction lAction = TqmtLocalOrderBook::TAction::None;
  {
    std::lock_guard g(aEntry->Lock);
    if (aEntry->Resets != lResets) {
      // Asked for before the connection was lost: the new connection's events ask for their own.
      GetTraderDataLog().Notice(aEntry->Symbol + ": order book snapshot from before a disconnect dropped");
      return;
    }
    if (lProblem.empty()) {
      lAction = aEntry->Book.OnSnapshot(lSnapshot);
      aEntry->Problem.clear();
      aEntry->Failures = 0;
    } else {
      aEntry->Problem = "order book snapshot failed: " + lProblem;
      ++aEntry->Failures;
    }
    // Raised on failure too, so readers pick up the new Problem.
    ++aEntry->Version;
  }
  if (!lProblem.empty()) {
    GetTraderDataLog().Notice(aEntry->Symbol + ": order book snapshot failed (tried again): " + lProblem);
    // 1 s, 2 s, 4 s ... 30 s.
    const int lShift = std::min(aEntry->Failures - 1, 5);
    Ask(aEntry, std::chrono::milliseconds(std::min(30000, 1000 << lShift)));
  } else if (lAction == TqmtLocalOrderBook::TAction::FetchSnapshot) {
    // Too old for the stream, or events are missing after it: another, a moment later.
    Ask(aEntry, std::chrono::milliseconds(200));
  }
}

// ---- the hold ------------------------------------------------------------------------------------

TqmtTraderBookKeeper::THold::~THold() {
  // If the keeper is gone, the weak link fails and nothing is done. Only the last holder erases
  // the slot, and it calls the unsubscribe outside MapLock.
  std::shared_ptr<TState> s = FState.lock();
  if (!s) return;
  TSubscribe lSubscribe;
  {
    std::unique_lock m(s->MapLock);
    if (--FEntry->Holders > 0) return;
    s->Books.erase(LowerText(FSymbol));
    lSubscribe = s->Config.Subscribe;
  }
  if (lSubscribe) lSubscribe(FSymbol, false);
}

// The acquire pairs with the release increment in OnDepthMessage.
std::uint64_t TqmtTraderBookKeeper::THold::Version() const { return FEntry->Version.load(std::memory_order_acquire); }

// Every field is read under one Lock, so Version and the levels describe the same moment of the
// book.
void TqmtTraderBookKeeper::THold::Read(TqmtBookView& aView, std::size_t aLevels, std::int64_t aBidFloor,
                                       std::int64_t aAskCeiling) const {
  std::lock_guard g(FEntry->Lock);
  const TqmtLocalOrderBook& b = FEntry->Book;
  aView.Live = b.Live();
  aView.UpdateId = b.UpdateId();
  aView.Version = FEntry->Version.load();
  aView.Gaps = b.Gaps();
  aView.BidLevels = b.BidLevels();
  aView.AskLevels = b.AskLevels();
  b.Levels(true, aLevels, aView.Bids, aBidFloor);
  b.Levels(false, aLevels, aView.Asks, aAskCeiling);
  aView.Problem = FEntry->Problem;
}

// ---- the keeper ----------------------------------------------------------------------------------

TqmtTraderBookKeeper::TqmtTraderBookKeeper() : FState(std::make_shared<TState>()) {}

TqmtTraderBookKeeper::~TqmtTraderBookKeeper() { StopWorker(); }

// The raw TState pointer stays valid because StopWorker joins the thread before the keeper, which
// owns FState, goes away. Assigning to a std::thread that is still joinable calls std::terminate,
// so StopWorker must come first, as Configure does.
void TqmtTraderBookKeeper::StartWorker() {
  std::lock_guard g(FState->QueueLock);
  FState->Stop = false;
  FState->Worker = std::thread([s = FState.get()] { s->Run(); });
}

// Clearing the Queued flags lets Ask queue those entries again after a restart. A second call
// finds the thread not joinable and only clears.
void TqmtTraderBookKeeper::StopWorker() {
  {
    std::lock_guard g(FState->QueueLock);
    FState->Stop = true;
    for (auto& [e, t] : FState->Queue) e->Queued = false;
    FState->Queue.clear();
  }
  FState->Wake.notify_all();
  if (FState->Worker.joinable()) FState->Worker.join();
}

// The worker stops before Config changes, so no fetch runs across the swap. MapLock is taken
// before each entry's Lock, the same order ResetAll uses. Every book starts fresh for the new
// market, and Spent is cleared so the new budget starts full.
void TqmtTraderBookKeeper::Configure(TConfig aConfig) {
  StopWorker();
  {
    std::unique_lock m(FState->MapLock);
    for (auto& [k, e] : FState->Books) {
      std::lock_guard g(e->Lock);
      e->Book = TqmtLocalOrderBook(aConfig.Market);
      e->Problem.clear();
      ++e->Version;
    }
    FState->Config = std::move(aConfig);
    FState->Snapshots = 0;
    FState->Weight = 0;
  }
  {
    std::lock_guard g(FState->QueueLock);
    FState->Spent.clear();
  }
  // The books held are subscribed again with the new market's connection (see Held).
  StartWorker();
}

// With Fetch and Subscribe cleared, holds that end later send no unsubscription, and no fetch can
// run.
void TqmtTraderBookKeeper::Stop() {
  StopWorker();
  std::unique_lock m(FState->MapLock);
  FState->Config.Fetch = nullptr;
  FState->Config.Subscribe = nullptr;
}

// The key is lower case and the entry's Symbol upper case: "BTCUSDT" has the key "btcusdt". Only
// the first holder subscribes, outside MapLock. The constructor is private, hence the plain new.
std::unique_ptr<TqmtTraderBookKeeper::THold> TqmtTraderBookKeeper::Hold(const std::string& aSymbol) {
  const std::string lUpper = UpperText(aSymbol);
  std::shared_ptr<TEntry> lEntry;
  TSubscribe lSubscribe;
  {
    std::unique_lock m(FState->MapLock);
    auto& e = FState->Books[LowerText(aSymbol)];
    if (!e) e = std::make_shared<TEntry>(lUpper, FState->Config.Market);
    lEntry = e;
    if (++lEntry->Holders == 1) lSubscribe = FState->Config.Subscribe;
  }
  if (lSubscribe) lSubscribe(lUpper, true);
  return std::unique_ptr<THold>(new THold(FState, std::move(lEntry), lUpper));
}

std::vector<std::string> TqmtTraderBookKeeper::Held() const {
  std::shared_lock m(FState->MapLock);
  std::vector<std::string> lHeld;
  for (const auto& [k, e] : FState->Books) lHeld.push_back(e->Symbol);
  std::sort(lHeld.begin(), lHeld.end());
  return lHeld;
}

// The entry is copied out of the map, so it stays alive after the shared lock is released.
// Decoding happens under no lock. A change in Gaps across OnEvent shows that this event found the
// book out of step.
bool TqmtTraderBookKeeper::OnDepthMessage(std::string_view aSymbolLower, std::string_view aText) {
  std::shared_ptr<TEntry> lEntry;
  {
    std::shared_lock m(FState->MapLock);
    const auto lFound = FState->Books.find(aSymbolLower);
    if (lFound == FState->Books.end()) return false;
    lEntry = lFound->second;
  }
  // One event buffer per reading thread: its vectors keep their room from event to event.
  thread_local TqmtDepthEvent tEvent;
  if (!DecodeDepthEvent(aText, tEvent)) return false;
  FState->Events.fetch_add(1, std::memory_order_relaxed);
  TqmtLocalOrderBook::TAction lAction;
  bool lGap;
  {
    std::lock_guard g(lEntry->Lock);
    const int lGaps = lEntry->Book.Gaps();
    lAction = lEntry->Book.OnEvent(tEvent);
    lGap = lEntry->Book.Gaps() != lGaps;
    lEntry->Version.fetch_add(1, std::memory_order_release);
  }
  // Asked for after the book's lock is released.
  if (lAction == TqmtLocalOrderBook::TAction::FetchSnapshot) FState->Ask(lEntry);
  if (lGap) GetTraderDataLog().Notice(lEntry->Symbol + ": order book out of step (an update was missed): resynchronising");
  return true;
}

// A shared MapLock is enough because only entry fields change, each under its entry's Lock.
// Raising Resets makes a fetch already in flight drop its answer.
void TqmtTraderBookKeeper::ResetAll() {
  std::shared_lock m(FState->MapLock);
  for (auto& [k, e] : FState->Books) {
    std::lock_guard g(e->Lock);
    e->Book.Reset();
    ++e->Resets;
    ++e->Version;
  }
}

bool TqmtTraderBookKeeper::Top(const std::string& aSymbol, long double& aBid, long double& aAsk) const {
  std::shared_ptr<TEntry> lEntry;
  {
    std::shared_lock m(FState->MapLock);
    const auto lFound = FState->Books.find(LowerText(aSymbol));
    if (lFound == FState->Books.end()) return false;
    lEntry = lFound->second;
  }
  std::vector<TqmtBookLevel> lBids, lAsks;
  std::lock_guard g(lEntry->Lock);
  // False also when the book is held but out of step, or when either side is empty.
  if (!lEntry->Book.Live()) return false;
  lEntry->Book.Levels(true, 1, lBids);
  lEntry->Book.Levels(false, 1, lAsks);
  if (lBids.empty() || lAsks.empty()) return false;
  // Through the book's own decimal text: the same number as the exchange's "27000.1" read anywhere else.
  aBid = TraderStrToFloat(BookUnitsText(lBids[0].Price));
  aAsk = TraderStrToFloat(BookUnitsText(lAsks[0].Price));
  return true;
}

std::uint64_t TqmtTraderBookKeeper::Snapshots() const { return FState->Snapshots.load(); }
std::uint64_t TqmtTraderBookKeeper::WeightUsed() const { return FState->Weight.load(); }
std::uint64_t TqmtTraderBookKeeper::Events() const { return FState->Events.load(); }
