/*
 * Queues trading commands (orders, changes, cancels, cancel-alls and arbitrary tasks), gives each
 * a ticket, and runs them one at a time on a worker thread through the Executor, telling each
 * result to the listener. An order whose answer never came is tracked as unknown: a second thread
 * asks the exchange on a schedule of delays, and the order stream can settle it through
 * OrderReported. While a symbol has an unknown order still being followed, new commands that would
 * add to it wait, and waiting orders and changes expire after MaxHoldMs. RunOrder runs one order
 * on the caller's thread and blocks until its final result arrives in FWaited. All shared
 * containers, the stop flag and the counters sit under FLock, and FWake wakes both threads and any
 * RunOrder caller.
 */
#include "qmtTraderCommands.h"

#include <cstdio>

#include "qmtBase_Helpers.h"
#include "qmtHTTP_API_Binance.h"
#include "qmtTraderHelpers.h"

namespace {

// Bound on FReported, the stream reports for ids not being tracked; once more than 256 are kept,
// the oldest is dropped.
constexpr std::size_t kReportedKept = 256;

}  // namespace

// Exchange-style names; a value outside the listed enumerators yields an empty string.
std::string TraderOrderTypeText(TqmtTraderOrderType aType) {
  switch (aType) {
    case TqmtTraderOrderType::totMarket: return "MARKET";
    case TqmtTraderOrderType::totLimit: return "LIMIT";
    case TqmtTraderOrderType::totStop: return "STOP";
    case TqmtTraderOrderType::totStopLimit: return "STOP_LIMIT";
    case TqmtTraderOrderType::totTakeProfit: return "TAKE_PROFIT";
    case TqmtTraderOrderType::totTakeProfitLimit: return "TAKE_PROFIT_LIMIT";
    case TqmtTraderOrderType::totTrailingStop: return "TRAILING_STOP";
  }
  return "";
}

// Only LIMIT, STOP_LIMIT and TAKE_PROFIT_LIMIT carry a limit Price.
bool TraderOrderHasLimit(TqmtTraderOrderType aType) {
  return aType == TqmtTraderOrderType::totLimit || aType == TqmtTraderOrderType::totStopLimit ||
         aType == TqmtTraderOrderType::totTakeProfitLimit;
}

// Every type but MARKET and LIMIT has a trigger, including the trailing stop, whose StopPrice is
// only an optional starting point.
bool TraderOrderHasTrigger(TqmtTraderOrderType aType) {
  return aType != TqmtTraderOrderType::totMarket && aType != TqmtTraderOrderType::totLimit;
}

// Any side other than buy reads as SELL.
std::string TraderSideText(TqmtTraderOrderSide aSide) { return aSide == TqmtTraderOrderSide::stosBuy ? "BUY" : "SELL"; }

std::string TraderOutcomeText(TqmtTraderOutcome aOutcome) {
  switch (aOutcome) {
    case TqmtTraderOutcome::tocAccepted: return "accepted";
    case TqmtTraderOutcome::tocRefused: return "refused";
    case TqmtTraderOutcome::tocUnknown: return "outcome unknown";
    case TqmtTraderOutcome::tocSettled: return "found on the exchange";
    case TqmtTraderOutcome::tocNotPlaced: return "not placed";
  }
  return "";
}

// Builds the human line for logs and results, such as "BUY LIMIT <size> <symbol> at <price> IOC
// post-only", adding each part only when its field applies.
std::string TqmtTraderOrderRequest::Text() const {
  auto lLegs = [&] {
    std::string t;
    if (TakeProfit > 0) t += " take-profit " + TraderNumberText(TakeProfit);
    // The comma appears only when a take-profit leg comes before the stop-loss.
    if (StopLoss > 0) t += std::string(TakeProfit > 0 ? "," : "") + " stop-loss " + TraderNumberText(StopLoss);
    return t;
  };
  // An OCO line shows the two legs instead of a type, a price or the flags below.
  if (Oco) return TraderSideText(Side) + " OCO " + TraderNumberText(Size) + " " + Symbol + ":" + lLegs();
  std::string lText = TraderSideText(Side) + " " + TraderOrderTypeText(Type) + " " + TraderNumberText(Size) + " " + Symbol;
  if (TraderOrderHasLimit(Type)) lText += " at " + TraderNumberText(Price);
  if (Type == TqmtTraderOrderType::totTrailingStop) {
    lText += " trailing " + TraderNumberText(CallbackRate) + "%";
    if (StopPrice > 0) lText += " from " + TraderNumberText(StopPrice);
  } else if (TraderOrderHasTrigger(Type)) {
    lText += (Type == TqmtTraderOrderType::totTakeProfit || Type == TqmtTraderOrderType::totTakeProfitLimit ? " trigger " : " stop ") +
             TraderNumberText(StopPrice);
  }
  // GTC is treated as the default and left out, as is an empty value.
  if (!TimeInForce.empty() && TimeInForce != "GTC") lText += " " + TimeInForce;
  if (PostOnly) lText += " post-only";
  if (ReduceOnly) lText += " reduce-only";
  if (TakeProfit > 0 || StopLoss > 0) lText += " with" + lLegs();
  return lText;
}

// Connection tasks are recognised only by their exact description.
bool TraderConnectionTask(const TqmtTraderCommandResult& r) {
  return r.Kind == TqmtTraderCommandKind::tckTask && (r.Description == "connect" || r.Description == "disconnect");
}

bool TraderReadTask(const TqmtTraderCommandResult& r) {
  // rfind with position 0 is a prefix test: true for any description starting with "read ".
  return r.Kind == TqmtTraderCommandKind::tckTask && r.Description.rfind("read ", 0) == 0;
}

// For example, a refused order reads "Order refused: BUY MARKET <size> <symbol>: not sent:
// <reason> [<id>]"; the id is added only for orders and changes.
std::string TqmtTraderCommandResult::Text() const {
  std::string lWhat;
  switch (Kind) {
    case TqmtTraderCommandKind::tckOrder: lWhat = "Order "; break;
    case TqmtTraderCommandKind::tckCancel:
    case TqmtTraderCommandKind::tckCancelAll: lWhat = "Cancel "; break;
    case TqmtTraderCommandKind::tckTask: lWhat = ""; break;
    case TqmtTraderCommandKind::tckModify: lWhat = "Change "; break;
  }
  // What matters first: the outcome, the order, its status or the reason; the client order id last.
  std::string lText = lWhat + TraderOutcomeText(Outcome) + ": " + Description;
  if (!Status.empty() || !Way.empty())
    lText += " (" + Status + (Status.empty() || Way.empty() ? "" : ", ") + (Way.empty() ? "" : "by " + Way) + ")";
  if (!Message.empty()) lText += ": " + Message;
  if (!ClientOrderId.empty() && (Kind == TqmtTraderCommandKind::tckOrder || Kind == TqmtTraderCommandKind::tckModify))
    lText += " [" + ClientOrderId + "]";
  // Tasks have no prefix, so the outcome leads and is capitalised: "accepted: connect" becomes
  // "Accepted: connect".
  if (lWhat.empty() && !lText.empty()) lText[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(lText[0])));
  return lText;
}

TqmtTraderCommands::TqmtTraderCommands(Executor& aExecutor, Listener aListener)
    : FExecutor(aExecutor), FListener(std::move(aListener)) {
  // Both threads start at once and share FLock and FWake with every public method, so the members
  // they read must already be set up.
  FWorker = std::thread([this] { Loop(); });
  FLookUps = std::thread([this] { LookUpLoop(); });
}

// Cancels, cancel-alls, tasks and reduce-only orders are never held back by an unknown order of
// their symbol, never expire in the queue, and skip SettleBefore in Run.
bool TqmtTraderCommands::GetsOut(TqmtTraderCommandKind aKind, const TqmtTraderOrderRequest& aOrder) {
  return aKind == TqmtTraderCommandKind::tckCancel || aKind == TqmtTraderCommandKind::tckCancelAll ||
         aKind == TqmtTraderCommandKind::tckTask || (aKind == TqmtTraderCommandKind::tckOrder && aOrder.ReduceOnly);
}

TqmtTraderCommands::~TqmtTraderCommands() { Close(); }

void TqmtTraderCommands::Close() {
  // FCloseLock makes a second Close, such as the destructor's after an explicit one, wait for the
  // first; by then the threads are joined and the queue is empty.
  std::lock_guard lClosing(FCloseLock);
  std::deque<TCommand> lDropped;
  {
    std::lock_guard g(FLock);
    FStop = true;
    // Setting FStop and taking the queue under one lock means any later Queue call sees FStop and
    // refuses instead of queuing.
    lDropped.swap(FQueue);
  }
  FWake.notify_all();
  if (FWorker.joinable()) FWorker.join();
  if (FLookUps.joinable()) FLookUps.join();
  // Dropped commands are told only after both joins, so a command still running finishes and
  // reports first.
  for (const TCommand& c : lDropped) {
    TqmtTraderCommandResult r = ResultOf(c);
    r.Outcome = TqmtTraderOutcome::tocRefused;
    r.Message = "not sent: the session ended";
    Emit(r);
  }
}

// Delays in milliseconds counted from an unknown order's SentAt, one per look-up; the last one
// also serves as the window in SettleBefore. There is no notify here, so a new schedule takes
// effect at the threads' next wake.
void TqmtTraderCommands::SetLookUpSchedule(std::vector<int> aScheduleMs) {
  std::lock_guard g(FLock);
  FScheduleMs = std::move(aScheduleMs);
}

TqmtTraderCommands::TCommand TqmtTraderCommands::OrderCommand(TqmtTraderCommandKind aKind, TqmtTraderOrderRequest& aRequest) {
  // The id is written back into the caller's request, so the caller learns it.
  if (aRequest.ClientOrderId.empty()) aRequest.ClientOrderId = NewClientOrderId();
  TCommand c;
  c.Kind = aKind;
  // A refusal is recorded rather than returned: the command is still queued and reported by the
  // worker under its ticket.
  c.Refusal = FExecutor.PreTrade(aRequest);
  c.Order = aRequest;
  c.Description = aKind == TqmtTraderCommandKind::tckModify ? "order " + aRequest.Replaces + " to " + aRequest.Text() : aRequest.Text();
  return c;
}

std::uint64_t TqmtTraderCommands::Queue(TCommand aCommand) {
  {
    std::lock_guard g(FLock);
    // Tickets are numbered even when closed, so each submission gets its own ticket and a result.
    aCommand.Ticket = ++FNextTicket;
    // SubmittedAt is the base for the expiry in Loop and the age check in Run.
    aCommand.SubmittedAt = GetTicks();
    if (!FStop) {
      FQueue.push_back(std::move(aCommand));
      FWake.notify_all();
      return FNextTicket;
    }
  }
  // Closed: nothing is queued that no worker would run.
  TqmtTraderCommandResult r = ResultOf(aCommand);
  r.Outcome = TqmtTraderOutcome::tocRefused;
  r.Message = "not sent: the session ended";
  Emit(r);
  return aCommand.Ticket;
}

std::uint64_t TqmtTraderCommands::SubmitOrder(TqmtTraderOrderRequest& aRequest) {
  return Queue(OrderCommand(TqmtTraderCommandKind::tckOrder, aRequest));
}

std::uint64_t TqmtTraderCommands::SubmitModify(TqmtTraderOrderRequest& aRequest) {
  return Queue(OrderCommand(TqmtTraderCommandKind::tckModify, aRequest));
}

std::uint64_t TqmtTraderCommands::SubmitCancel(const std::string& aSymbol, const std::string& aClientOrderId) {
  TCommand c;
  c.Kind = TqmtTraderCommandKind::tckCancel;
  c.Order.Symbol = aSymbol;
  c.Order.ClientOrderId = aClientOrderId;
  c.Description = "cancel " + aSymbol + " order " + aClientOrderId;
  return Queue(std::move(c));
}

std::uint64_t TqmtTraderCommands::SubmitCancelAll(const std::string& aSymbol) {
  TCommand c;
  c.Kind = TqmtTraderCommandKind::tckCancelAll;
  c.Order.Symbol = aSymbol;
  c.Description = "every open order of " + aSymbol;
  return Queue(std::move(c));
}

// The work runs on the worker thread in turn with the orders; an exception it throws turns the
// result into a refusal.
std::uint64_t TqmtTraderCommands::SubmitTask(const std::string& aSymbol, const std::string& aDescription,
                                             std::function<void()> aWork) {
  TCommand c;
  c.Kind = TqmtTraderCommandKind::tckTask;
  c.Order.Symbol = aSymbol;
  c.Description = aDescription;
  c.Work = std::move(aWork);
  return Queue(std::move(c));
}

std::size_t TqmtTraderCommands::Busy() const {
  std::lock_guard g(FLock);
  // FRunning is only raised by the single worker, so at most one running command is counted;
  // RunOrder calls are not.
  return FQueue.size() + FRunning;
}

std::vector<std::string> TqmtTraderCommands::UnknownOrders() const {
  std::lock_guard g(FLock);
  std::vector<std::string> lIds;
  // Includes entries whose look-ups are exhausted, which stay until settled.
  for (const auto& [lId, u] : FUnknown) lIds.push_back(lId);
  return lIds;
}

// Reads FUnknown without locking, so the caller must hold FLock, as Loop does. An exhausted entry
// no longer holds its symbol; an entry being looked up still does.
bool TqmtTraderCommands::Held(const std::string& aSymbol) const {
  if (aSymbol.empty()) return false;
  for (const auto& [lId, u] : FUnknown)
    if (u.Order.Symbol == aSymbol && !u.Exhausted) return true;
  return false;
}

// Earliest absolute tick at which a look-up is due, 0 when none is; the caller holds FLock.
// Example: SentAt 1000, schedule {500, 2000}, Next 1 gives 3000.
std::uint64_t TqmtTraderCommands::NextDueAt() const {
  std::uint64_t lDue = 0;
  for (const auto& [lId, u] : FUnknown) {
    if (u.Exhausted || u.Busy || u.Next >= FScheduleMs.size()) continue;
    const std::uint64_t t = u.SentAt + static_cast<std::uint64_t>(FScheduleMs[u.Next]);
    if (lDue == 0 || t < lDue) lDue = t;
  }
  return lDue;
}

void TqmtTraderCommands::LookUpLoop() {
  std::unique_lock lGuard(FLock);
  while (!FStop) {
    const std::uint64_t lNow = GetTicks();
    std::string lDue;
    for (auto& [lId, u] : FUnknown)
      if (!u.Exhausted && !u.Busy && u.Next < FScheduleMs.size() &&
          u.SentAt + static_cast<std::uint64_t>(FScheduleMs[u.Next]) <= lNow) {
        lDue = lId;
        // Marked Busy while still locked so this entry is neither picked again nor counted by
        // NextDueAt until LookUpDue clears it.
        u.Busy = true;
        break;
      }
    if (!lDue.empty()) {
      // The exchange is asked without FLock, so submitters and the worker are not blocked
      // meanwhile.
      lGuard.unlock();
      LookUpDue(lDue);
      lGuard.lock();
      continue;
    }
    const std::uint64_t lNext = NextDueAt();
    // With nothing due, only a notify wakes it: a Track, a settlement, a new command or Close.
    if (lNext == 0)
      FWake.wait(lGuard);
    else
      FWake.wait_for(lGuard, std::chrono::milliseconds(lNext > lNow ? lNext - lNow : 1));
  }
}

void TqmtTraderCommands::Loop() {
  std::unique_lock lGuard(FLock);
  while (!FStop) {
    // Orders held back longer than they may wait are refused now, not sent late whenever their
    // symbol is free again.
    const std::uint64_t lNow = GetTicks(), lMax = static_cast<std::uint64_t>(MaxHoldMs.load());
    std::uint64_t lNextExpiry = 0;
    std::vector<TCommand> lExpired;
    for (auto e = FQueue.begin(); e != FQueue.end();) {
      // Only orders and changes that are not reduce-only expire; commands that get out may wait
      // for any length of time.
      const bool lAges = !GetsOut(e->Kind, e->Order) && (e->Kind == TqmtTraderCommandKind::tckOrder || e->Kind == TqmtTraderCommandKind::tckModify);
      if (lAges && lNow - e->SubmittedAt > lMax) {
        lExpired.push_back(std::move(*e));
        e = FQueue.erase(e);
        continue;
      }
      if (lAges && (lNextExpiry == 0 || e->SubmittedAt + lMax < lNextExpiry)) lNextExpiry = e->SubmittedAt + lMax;
      ++e;
    }
    if (!lExpired.empty()) {
      // Results are told without FLock, so a listener that submits again does not block on it; the
      // loop then starts over and rescans.
      lGuard.unlock();
      for (const TCommand& c : lExpired) {
        TqmtTraderCommandResult r = ResultOf(c);
        char lSeconds[32];
        std::snprintf(lSeconds, sizeof lSeconds, "%.1f", static_cast<double>(lNow - c.SubmittedAt) / 1000.0);
        r.Outcome = TqmtTraderOutcome::tocRefused;
        r.Message = std::string("not sent: held ") + lSeconds + " s";
        Emit(r);
      }
      lGuard.lock();
      continue;
    }
    // The first command that may go: getting out always may, anything else once its symbol is not held back.
    auto lIt = FQueue.begin();
    while (lIt != FQueue.end() && Held(lIt->Order.Symbol) && !GetsOut(lIt->Kind, lIt->Order)) ++lIt;
    if (lIt != FQueue.end()) {
      TCommand c = std::move(*lIt);
      FQueue.erase(lIt);
      // Counted as running from the moment it leaves the queue, so Busy never reads zero while it
      // runs.
      ++FRunning;
      lGuard.unlock();
      TqmtTraderCommandResult r = Run(c);
      Emit(r);
      // Followed once told, so that its settlement never comes before the news that it is unknown.
      // A replacement whose answer did not come is an order of unknown outcome like any other.
      const bool lPlacing = r.Kind == TqmtTraderCommandKind::tckOrder ||
                            (r.Kind == TqmtTraderCommandKind::tckModify && r.Way == "cancel-replace");
      // Only a new placement with an unknown answer is tracked; a change that kept its ids is not.
      if (lPlacing && r.Outcome == TqmtTraderOutcome::tocUnknown) Track(c.Order, c.Ticket, r);
      lGuard.lock();
      --FRunning;
      continue;
    }
    // Nothing may go: a settlement, a new command, the end, or a held order's time running out wakes it.
    if (lNextExpiry == 0)
      FWake.wait(lGuard);
    else
      FWake.wait_for(lGuard, std::chrono::milliseconds(lNextExpiry > lNow ? lNextExpiry - lNow + 1 : 1));
  }
}

// Returns true when the symbol may trade. It takes the first unknown entry of the symbol, asks the
// exchange without FLock, and returns false when nothing can be learned yet.
bool TqmtTraderCommands::SettleBefore(const std::string& aSymbol) {
  TUnknown lEarlier;
  {
    std::lock_guard g(FLock);
    auto lIt = FUnknown.begin();
    while (lIt != FUnknown.end() && lIt->second.Order.Symbol != aSymbol) ++lIt;
    if (lIt == FUnknown.end()) return true;
    lEarlier = lIt->second;
  }
  const std::string lStatus = FExecutor.LookUp(aSymbol, lEarlier.Order.ClientOrderId, lEarlier.Algo);
  // An empty status means the exchange could not be asked.
  if (lStatus.empty()) return false;
  if (lStatus == "NOT_FOUND") {
    // Not there yet proves nothing before its look-up window has passed: it may still show.
    std::lock_guard g(FLock);
    // With schedule {1000, 3000, 10000}, NOT_FOUND at 4 s after SentAt keeps the symbol blocked;
    // at 10 s or more, or once exhausted, the order counts as never placed.
    const std::uint64_t lWindow = FScheduleMs.empty() ? 0 : static_cast<std::uint64_t>(FScheduleMs.back());
    if (!lEarlier.Exhausted && GetTicks() - lEarlier.SentAt < lWindow) return false;
  }
  {
    std::lock_guard g(FLock);
    // Whichever path erases the entry first is the one that settles and reports it, so each
    // unknown order is settled once.
    if (!FUnknown.erase(lEarlier.Order.ClientOrderId)) return true;  // the stream settled it meanwhile
  }
  Settle(lEarlier, lStatus == "NOT_FOUND" ? TqmtTraderOutcome::tocNotPlaced : TqmtTraderOutcome::tocSettled,
         lStatus == "NOT_FOUND" ? std::string() : lStatus);
  return true;
}

// Shared by the worker and RunOrder; it checks the refusal, the symbol's earlier unknown order and
// the age, in that order, before anything is sent.
TqmtTraderCommandResult TqmtTraderCommands::Run(TCommand& c) {
  TqmtTraderCommandResult r = ResultOf(c);
  // Checked again as it leaves: the rules may have come meanwhile, and the market has moved.
  if (c.Refusal.empty() && (c.Kind == TqmtTraderCommandKind::tckOrder || c.Kind == TqmtTraderCommandKind::tckModify))
    c.Refusal = FExecutor.PreTrade(c.Order);
  if (!c.Refusal.empty()) {
    r.Outcome = TqmtTraderOutcome::tocRefused;
    r.Message = "not sent: " + c.Refusal;
    return r;
  }
  // An earlier order of this symbol whose outcome is still unknown after its look-ups: asked once
  // more, and nothing new is sent while it cannot be (another order could double the position).
  const bool lGetsOut = GetsOut(c.Kind, c.Order);
  if (!lGetsOut && !SettleBefore(c.Order.Symbol)) {
    r.Outcome = TqmtTraderOutcome::tocRefused;
    r.Message = "not sent: the outcome of the earlier " + c.Order.Symbol + " order is still unknown (the exchange cannot be asked)";
    return r;
  }
  // An order held too long (the queue, a look-up, a reconnection) is not sent late: the market it
  // was meant for has moved, and the exchange's receive window counts only the wire.
  if (!lGetsOut && c.SubmittedAt != 0 && (c.Kind == TqmtTraderCommandKind::tckOrder || c.Kind == TqmtTraderCommandKind::tckModify)) {
    const std::uint64_t lHeld = GetTicks() - c.SubmittedAt;
    if (lHeld > static_cast<std::uint64_t>(MaxHoldMs.load())) {
      char lSeconds[32];
      std::snprintf(lSeconds, sizeof lSeconds, "%.1f", static_cast<double>(lHeld) / 1000.0);
      r.Outcome = TqmtTraderOutcome::tocRefused;
      r.Message = std::string("not sent: held ") + lSeconds + " s";
      return r;
    }
  }
  TqmtTraderExecution e;
  try {
    switch (c.Kind) {
      case TqmtTraderCommandKind::tckOrder: e = FExecutor.ExecuteOrder(c.Order); break;
      case TqmtTraderCommandKind::tckCancel: e = FExecutor.ExecuteCancel(c.Order.Symbol, c.Order.ClientOrderId); break;
      case TqmtTraderCommandKind::tckCancelAll: e = FExecutor.ExecuteCancelAll(c.Order.Symbol); break;
      case TqmtTraderCommandKind::tckModify: e = FExecutor.ExecuteModify(c.Order); break;
      case TqmtTraderCommandKind::tckTask:
        if (c.Work) c.Work();
        e.Outcome = TqmtTraderOutcome::tocAccepted;
        break;
    }
  } catch (const std::exception& x) {
    e.Outcome = TqmtTraderOutcome::tocRefused;
    e.Message = x.what();
  }
  r.Outcome = e.Outcome;
  r.Status = e.Status;
  r.Message = e.Message;
  r.Algo = e.Algo;
  r.Way = e.Way;
  // A change that kept the order's ids is about that order; a replacement about the new one.
  if (c.Kind == TqmtTraderCommandKind::tckModify && e.Way == "modify") r.ClientOrderId = c.Order.Replaces;
  return r;
}

// SentAt is taken now, after the answer failed, so the look-up delays count from here.
void TqmtTraderCommands::Track(const TqmtTraderOrderRequest& aOrder, std::uint64_t aTicket, const TqmtTraderCommandResult& aResult) {
  TUnknown u;
  u.Order = aOrder;
  u.Ticket = aTicket;
  u.Algo = aResult.Algo;
  u.SentAt = GetTicks();
  u.Why = aResult.Message;
  std::string lReported;
  {
    std::lock_guard g(FLock);
    // Every entry is scanned, so the latest report for the id wins; the FReported entry itself is
    // left in place.
    for (const auto& [lId, lStatus] : FReported)
      if (lId == aOrder.ClientOrderId) lReported = lStatus;
    if (lReported.empty()) FUnknown[aOrder.ClientOrderId] = u;
  }
  if (!lReported.empty()) {
    // The stream told before the answer failed: no "unknown" row over its news.
    Settle(u, TqmtTraderOutcome::tocSettled, lReported);
    return;
  }
  // Shown as UNKNOWN in the tables, and the look-up thread is woken to reckon its new deadline.
  FExecutor.ShowOrder(aOrder, "UNKNOWN");
  FWake.notify_all();
}

// Works on a copy taken under FLock, asks without it, then finds the entry again, since the stream
// or SettleBefore may have settled it meanwhile.
void TqmtTraderCommands::LookUpDue(const std::string& aClientOrderId) {
  TUnknown u;
  std::size_t lScheduleSize = 0;
  {
    std::lock_guard g(FLock);
    auto lIt = FUnknown.find(aClientOrderId);
    if (lIt == FUnknown.end()) return;
    u = lIt->second;
    lScheduleSize = FScheduleMs.size();
  }
  const std::string lStatus = FExecutor.LookUp(u.Order.Symbol, aClientOrderId, u.Algo);
  // Example: with three delays, the look-up with Next 2 is the last one.
  const bool lLast = u.Next + 1 >= lScheduleSize;
  TqmtTraderOutcome lOutcome = TqmtTraderOutcome::tocUnknown;
  {
    std::lock_guard g(FLock);
    auto lIt = FUnknown.find(aClientOrderId);
    if (lIt == FUnknown.end()) return;  // the stream settled it meanwhile
    TUnknown& lEntry = lIt->second;
    lEntry.Busy = false;
    // Next moves on whatever the answer was, including an empty one.
    ++lEntry.Next;
    if (!lStatus.empty() && lStatus != "NOT_FOUND") {
      lOutcome = TqmtTraderOutcome::tocSettled;
    } else if (lStatus == "NOT_FOUND" && lLast) {
      // Not there after the whole schedule, past the request's receive window: never placed.
      lOutcome = TqmtTraderOutcome::tocNotPlaced;
    } else if (lLast) {
      lEntry.Exhausted = true;  // unreachable: the symbol's next command asks once more
    }
    if (lOutcome != TqmtTraderOutcome::tocUnknown) FUnknown.erase(lIt);
  }
  if (lOutcome != TqmtTraderOutcome::tocUnknown) {
    Settle(u, lOutcome, lOutcome == TqmtTraderOutcome::tocSettled ? lStatus : std::string());
  } else if (lLast) {
    // Told once as still unknown; a RunOrder caller waiting on this id gets this as its final
    // result.
    TqmtTraderCommandResult r = ResultOf(u, TqmtTraderOutcome::tocUnknown);
    r.Message = "still unknown: the exchange could not be asked (" + u.Why + "); look at the exchange before trading " +
                u.Order.Symbol + " again";
    Finish(r);
  }
  // Wakes the worker, whose symbol may now be free, and this thread to reckon its next deadline.
  FWake.notify_all();
}

// The caller has already taken the entry out of FUnknown; an order never placed is shown as
// REJECTED.
void TqmtTraderCommands::Settle(TUnknown u, TqmtTraderOutcome aOutcome, const std::string& aStatus) {
  FExecutor.ShowOrder(u.Order, aOutcome == TqmtTraderOutcome::tocNotPlaced ? "REJECTED" : aStatus);
  TqmtTraderCommandResult r = ResultOf(u, aOutcome);
  r.Status = aStatus;
  if (aOutcome == TqmtTraderOutcome::tocNotPlaced) r.Message = "the exchange does not have it (" + u.Why + ")";
  Finish(r);
}

// Called by the stream for any order report, on its own thread. Ids not being tracked are
// remembered so a Track that comes after the report can settle at once.
void TqmtTraderCommands::OrderReported(const std::string& aClientOrderId, const std::string& aStatus) {
  if (aClientOrderId.empty()) return;
  TUnknown u;
  {
    std::lock_guard g(FLock);
    auto lIt = FUnknown.find(aClientOrderId);
    if (lIt == FUnknown.end()) {
      FReported.emplace_back(aClientOrderId, aStatus);
      if (FReported.size() > kReportedKept) FReported.pop_front();
      return;
    }
    u = lIt->second;
    FUnknown.erase(lIt);
  }
  // The stream's own event already wrote the tables: only the result is told.
  TqmtTraderCommandResult r = ResultOf(u, TqmtTraderOutcome::tocSettled);
  r.Status = aStatus;
  Finish(r);
}

// Runs on the caller's thread, bypassing the queue and Held, but Run's SettleBefore still applies.
// It blocks until the order settles, its look-ups run out, or Close.
TqmtTraderCommandResult TqmtTraderCommands::RunOrder(TqmtTraderOrderRequest& aRequest) {
  TCommand c = OrderCommand(TqmtTraderCommandKind::tckOrder, aRequest);
  {
    std::lock_guard g(FLock);
    c.Ticket = ++FNextTicket;
  }
  {
    std::lock_guard g(FLock);
    // A stale result under the same id from an earlier call is dropped before the marker goes in.
    FWaited.erase(aRequest.ClientOrderId);
    FWaited[aRequest.ClientOrderId + "?"];  // marks the id as waited for; its final result lands beside
  }
  TqmtTraderCommandResult lResult = Run(c);
  // A definite answer is only returned here, not emitted to the listener.
  if (lResult.Outcome != TqmtTraderOutcome::tocUnknown) {
    std::lock_guard g(FLock);
    FWaited.erase(aRequest.ClientOrderId + "?");
    return lResult;
  }
  // Told and tracked in the same order as the worker does, so the unknown news comes before any
  // settlement.
  Emit(lResult);
  Track(c.Order, c.Ticket, lResult);
  // Followed by the worker's look-ups and the stream until settled or given up.
  std::unique_lock lGuard(FLock);
  // After Close the wait ends with no result stored, and the call returns the unknown one.
  FWake.wait(lGuard, [&] { return FStop || FWaited.count(aRequest.ClientOrderId) > 0; });
  FWaited.erase(aRequest.ClientOrderId + "?");
  auto lIt = FWaited.find(aRequest.ClientOrderId);
  if (lIt != FWaited.end()) {
    lResult = lIt->second;
    FWaited.erase(lIt);
  }
  return lResult;
}

void TqmtTraderCommands::Finish(const TqmtTraderCommandResult& aResult) {
  // Told first, then handed to a caller waiting in RunOrder: when the call returns, its outcome is
  // already in the log and with the listeners.
  Emit(aResult);
  {
    std::lock_guard g(FLock);
    // A result is stored only while a RunOrder caller's marker for this id exists.
    if (FWaited.count(aResult.ClientOrderId + "?")) FWaited[aResult.ClientOrderId] = aResult;
  }
  FWake.notify_all();
}

// Copies the command's identity; the outcome is left for the caller to set.
TqmtTraderCommandResult TqmtTraderCommands::ResultOf(const TCommand& c) {
  TqmtTraderCommandResult r;
  r.Kind = c.Kind;
  r.Ticket = c.Ticket;
  r.Symbol = c.Order.Symbol;
  r.ClientOrderId = c.Order.ClientOrderId;
  r.Description = c.Description;
  return r;
}

TqmtTraderCommandResult TqmtTraderCommands::ResultOf(const TUnknown& u, TqmtTraderOutcome aOutcome) {
  TqmtTraderCommandResult r;
  // Always reported as an order, even for a tracked cancel-replace, with the order's text as its
  // description.
  r.Kind = TqmtTraderCommandKind::tckOrder;
  r.Outcome = aOutcome;
  r.Ticket = u.Ticket;
  r.Symbol = u.Order.Symbol;
  r.ClientOrderId = u.Order.ClientOrderId;
  r.Description = u.Order.Text();
  r.Algo = u.Algo;
  return r;
}

void TqmtTraderCommands::Emit(const TqmtTraderCommandResult& aResult) {
  // Runs on the thread that produced the result: the worker, the look-up thread, a RunOrder
  // caller, the stream's caller or Close's caller. With no listener the result is dropped.
  if (FListener) FListener(aResult);
}
