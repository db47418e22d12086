// The account's state: snapshots and reconciliation, balances and positions in the exchange's
// order, live valuation at the mark price, the user-data subscription's retries.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "qmtBase_Helpers.h"
#include "qmtHTTP_Client.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderData_Balance.h"
#include "qmtTraderData_Fills.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderData_Position.h"
#include "qmtTraderHelpers.h"

namespace {

// Reads a member as text; a null member gives an empty view, so callers can pass `Find` results
// straight in without checking them, and an absent field reads the same as an empty one.
std::string_view Text(const TqmtObjectJSON* aMember) { return aMember ? aMember->ValueView() : std::string_view(); }

// Parses a member as a number. An absent, empty or unparsable field gives 0 instead of throwing,
// so one odd field never aborts a snapshot; the cost is that 0 cannot be told apart from a real
// zero.
long double Num(const TqmtObjectJSON* aMember) {
  if (!aMember || aMember->ValueView().empty()) return 0;
  try {
    return TraderStrToFloat(aMember->ValueView());
  } catch (const std::exception&) {
    return 0;
  }
}

// Truncates the parsed value to an integer. An absent field gives 0, which the callers below treat
// as "no time known".
std::int64_t Millis(const TqmtObjectJSON* aMember) { return static_cast<std::int64_t>(Num(aMember)); }

// The server's clock now (ms), as the REST client measures it.
std::int64_t ServerNow(TqmtHTTP_API_Binance& aREST) {
  // Parses the REST client's timestamp text. Any failure gives 0; SnapshotTime then takes the
  // larger value, so only the answer's own update time counts.
  try {
    return std::stoll(aREST.GetTimestamp());
  } catch (const std::exception&) {
    return 0;
  }
}

// A snapshot's state is at least as new as its request: a balance or position never changed
// (updateTime 0) or changed long ago is still the state when the request left, and an event
// older than that is older than the snapshot.
std::int64_t SnapshotTime(const TqmtObjectJSON* aUpdateTime, std::int64_t aSent) {
  // Example: updateTime 0 with the request sent at 5000 gives 5000; updateTime 7000 with it sent
  // at 5000 gives 7000. A stream event stamped 4000 is then refused by ApplyBalance or
  // ApplyPosition as older.
  return std::max(Millis(aUpdateTime), aSent);
}

// The order types that futures keep as conditional (algo) orders. LookUpFinal uses this to choose
// the algo query, and DoOrder uses it to recognise a conditional order that has no exchange id.
bool ConditionalType(std::string_view aType) {
  return aType == "STOP" || aType == "STOP_MARKET" || aType == "TAKE_PROFIT" || aType == "TAKE_PROFIT_MARKET" ||
         aType == "TRAILING_STOP_MARKET";
}

// An order as REST tells it: plain ({"clientOrderId", "status", ...}) or conditional
// ({"clientAlgoId", "algoStatus", ...}).
template <typename TNode>
TqmtTraderOrder OrderOf(const TNode& e) {
  // The answer's shape is decided once, by whether `clientAlgoId` is present. Each later field
  // name is picked from that flag, because the two shapes name the same things differently.
  TqmtTraderOrder o;
  // The local time now is only a fallback; it is replaced below whenever the answer carries any of
  // the three times.
  o.SetDateTime(NowLocal());
  const bool lAlgo = e.Find("clientAlgoId") != nullptr;
  o.SetId(std::string(Text(e.Find(lAlgo ? "clientAlgoId" : "clientOrderId"))));
  o.SetSymbol(std::string(Text(e.Find("symbol"))));
  o.SetOrderSide(std::string(Text(e.Find("side"))));
  o.SetOrderType(std::string(Text(e.Find(lAlgo ? "orderType" : "type"))));
  // The limit price (0 for a stop market) and the trigger apart.
  o.SetPrice(Num(e.Find("price")));
  // A trailing stop's rate is named `callbackRate` in the conditional shape and `priceRate` in the
  // plain one.
  o.SetCallbackRate(Num(e.Find(lAlgo ? "callbackRate" : "priceRate")));
  // Only the exact text "true" sets the flag; a missing field or any other value leaves the order
  // not reduce-only.
  o.SetReduceOnly(Text(e.Find("reduceOnly")) == "true");
  o.SetSize(Num(e.Find(lAlgo ? "quantity" : "origQty")));
  // Conditional answers carry no executed quantity, so Filled keeps its default for them.
  if (!lAlgo) o.SetFilled(Num(e.Find("executedQty")));
  // The exchange's ids: its own order id, a conditional order's real order once triggered, the
  // spot order list an order belongs to.
  if (!lAlgo) o.SetExchangeId(std::string(Text(e.Find("orderId"))));
  if (lAlgo) o.SetTriggeredId(std::string(Text(e.Find("actualOrderId"))));
  // An order list id of "-1" means the order belongs to no list, so ListId is left unset in that
  // case.
  if (const auto* lList = e.Find("orderListId"); lList && lList->ValueView() != "-1") o.SetListId(std::string(lList->ValueView()));
  o.SetStopPrice(Num(e.Find(lAlgo ? "triggerPrice" : "stopPrice")));
  // Futures say the average; spot the cumulative quote quantity.
  long double lAverage = Num(e.Find("avgPrice"));
  // Example: spot with no avgPrice, executedQty 2 and cummulativeQuoteQty 100 gives an average of
  // 50. The Filled() > 0 guard keeps an unfilled order from dividing by zero.
  if (lAverage == 0 && o.Filled() > 0) lAverage = Num(e.Find("cummulativeQuoteQty")) / o.Filled();
  o.SetAveragePrice(lAverage);
  o.SetOrderStatus(std::string(Text(e.Find(lAlgo ? "algoStatus" : "status"))));
  // The first non-zero of updateTime, time and transactTime is taken, in that order.
  std::int64_t lTime = Millis(e.Find("updateTime"));
  if (lTime == 0) lTime = Millis(e.Find("time"));
  if (lTime == 0) lTime = Millis(e.Find("transactTime"));  // a spot placement's answer
  o.SetUpdateTime(lTime);
  // The row's time is the exchange's, not the moment it was read (a reconciliation comes late).
  if (lTime > 0) o.SetDateTime(TraderMillisecondsToDateTime(std::to_string(lTime)));
  return o;
}

// The exchange's code of a refusal (0 when the failure is not one).
int RefusalCode(const std::exception& e) {
  // The body of an HTTP protocol exception holds the exchange's JSON. Any other exception's text
  // is searched instead.
  std::string lBody;
  if (const auto* h = dynamic_cast<const EIdHTTPProtocolException*>(&e))
    lBody = h->ErrorMessage();
  else
    lBody = e.what();
  // The 7 skipped characters are the length of `"code":`.
  const auto lAt = lBody.find("\"code\":");
  if (lAt == std::string::npos) return 0;
  try {
    // `stoi` stops at the comma, so `{"code":-2013,"msg":...}` gives -2013. Text after the key
    // that is not a number gives 0.
    return std::stoi(lBody.substr(lAt + 7));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Two overloads, one for each JSON node type, that share the template above.
TqmtTraderOrder BinanceOrderOf(const TqmtObjectJSON& aAnswer) { return OrderOf(aAnswer); }
TqmtTraderOrder BinanceOrderOf(const TqmtJSON& aAnswer) { return OrderOf(aAnswer); }

std::string BinanceRefusalWords(const std::string& aText) {
  // {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."} -> "-2015 Invalid API-key, ..."
  const auto lCode = aText.find("\"code\":");
  const auto lMsg = aText.find("\"msg\":\"");
  // Text that lacks either key is returned unchanged, so plain transport errors pass through as
  // they are.
  if (lCode == std::string::npos || lMsg == std::string::npos) return aText;
  std::string lNumber;
  // Collects the minus sign and digits that follow `"code":` and stops at the first other
  // character.
  for (std::size_t i = lCode + 7; i < aText.size() && (aText[i] == '-' || std::isdigit(static_cast<unsigned char>(aText[i]))); ++i)
    lNumber += aText[i];
  // The message runs to the next quote. If no quote follows, the rest of the text is used.
  const auto lEnd = aText.find('"', lMsg + 7);
  // The 7 is the length of `"msg":"`; the result is the code, a space, then the message.
  return lNumber + " " + aText.substr(lMsg + 7, lEnd == std::string::npos ? std::string::npos : lEnd - lMsg - 7);
}

namespace {

std::string Words(const std::exception& e) {
  // An HTTP error with a non-empty body is described from that body, because it holds the
  // exchange's code and message; otherwise the exception text is used.
  if (const auto* h = dynamic_cast<const EIdHTTPProtocolException*>(&e); h && !h->ErrorMessage().empty())
    return BinanceRefusalWords(h->ErrorMessage());
  return BinanceRefusalWords(e.what());
}

}  // namespace

// ---- the worker and its REST clients ---------------------------------------------------------------

void TqmtTraderClient_Binance::PostAccountJob(const std::string& aKey, int aDelayMs, std::function<void()> aWork) {
  {
    // Fast path: while the worker exists, a job is scheduled under the shared lock, so concurrent
    // posters do not serialise on creating the worker.
    std::shared_lock g(FAccountWorkerLock);
    if (FAccountStopped) return;
    if (FAccount) {
      FAccount->Schedule(aKey, aDelayMs, std::move(aWork));
      return;
    }
  }
  // Slow path: the stopped flag is read again under the exclusive lock, because StopAccountWorker
  // may have run between the two locks. The worker is created only if still missing, so two
  // posters never make two workers.
  std::unique_lock g(FAccountWorkerLock);
  if (FAccountStopped) return;
  if (!FAccount) FAccount = std::make_unique<TqmtTraderAccountWorker>();
  FAccount->Schedule(aKey, aDelayMs, std::move(aWork));
}

void TqmtTraderClient_Binance::StopAccountWorker(bool aRestart) {
  std::unique_ptr<TqmtTraderAccountWorker> lWorker;
  {
    std::unique_lock g(FAccountWorkerLock);
    // The flag is set before the worker is taken out. A job still running during the join that
    // posts another job then returns at the stopped check instead of creating a new worker.
    FAccountStopped = true;
    lWorker.swap(FAccount);
  }
  lWorker.reset();  // joins it, outside the lock: a job may still be asking for another
  std::unique_lock g(FAccountWorkerLock);
  // With aRestart the flag is cleared again, so the next PostAccountJob lazily creates a fresh
  // worker. Without it, every later post is dropped.
  FAccountStopped = !aRestart;
}

void TqmtTraderClient_Binance::MakeAccountREST() {
  // Short time-outs: a snapshot that cannot finish is tried again, it never holds anything up.
  FAccountSpot.reset();
  FAccountFutures.reset();
  FPositionREST.reset();
  if (FClient) {
    FAccountSpot = std::make_unique<TqmtHTTP_API_Binance_Rest>();
    FAccountSpot->BinanceOptions() = FClient->REST_API().BinanceOptions();
    FAccountSpot->TLSOptions = FClient->REST_API().TLSOptions;
    ConfigureRequests(*FAccountSpot);
    // `std::min` caps the time-outs at 3 s to connect and 5 s to read while keeping any lower
    // configured value. ReadAccountSnapshot later sets the read time-out itself.
    FAccountSpot->ConnectTimeout = std::min(FAccountSpot->ConnectTimeout, 3000);
    FAccountSpot->ReadTimeout = std::min(FAccountSpot->ReadTimeout, 5000);
  } else if (FClient_Futures) {
    FAccountFutures = std::make_unique<TqmtHTTP_API_Binance_Futures_Rest>();
    FClient_Futures->ConfigureREST(*FAccountFutures);
    // The exception handler copied over by ConfigureREST is cleared on this client.
    FAccountFutures->OnHTTPAPIException = nullptr;
    ConfigureRequests(*FAccountFutures);
    FAccountFutures->ConnectTimeout = std::min(FAccountFutures->ConnectTimeout, 3000);
    FAccountFutures->ReadTimeout = std::min(FAccountFutures->ReadTimeout, 5000);
  }
}

namespace {

// A snapshot begun before the account stream dropped: what it read is from before the drop.
struct TSnapshotDropped : std::runtime_error {
  // Thrown by KeepSnapshot when the epoch has moved. RequestAccountSnapshot catches it separately,
  // so a dropped snapshot neither backs off nor reports an account problem.
  TSnapshotDropped() : std::runtime_error("the account's stream dropped while it was read") {}
};

bool TimedOut(const std::string& aWhy) {
  std::string l = aWhy;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A case-insensitive search for "timed out" or "timeout" in the failure's words.
  return l.find("timed out") != std::string::npos || l.find("timeout") != std::string::npos;
}

}  // namespace

void TqmtTraderClient_Binance::RequestAccountSnapshot() {
  if (!FHasAccount) return;
  // The feed shows Verifying only while the stream is up; with the stream down the feed keeps its
  // state.
  if (AccountStreamUp()) SetAccountFeed(TqmtTraderFeed::Verifying, "reading the account");
  PostAccountJob("snapshot", 0, [this] {
    try {
      ReadAccountSnapshot();
      std::lock_guard g(FAccountLock);
      // A full snapshot resets the back-off, so the next failure starts again from AccountRetryMs.
      FRetryMs = 0;
    } catch (const TSnapshotDropped& e) {
      // The reconnection asks for a snapshot of its own; nothing of this one is applied.
      GetTraderDataLog().Notice(std::string("account snapshot dropped: ") + e.what());
    } catch (const std::exception& e) {
      int lWait;
      const std::string lWhy = Words(e);
      {
        std::lock_guard g(FAccountLock);
        // Back-off: the first failure waits AccountRetryMs, and each further one doubles the wait
        // up to 30000. Example with 1000: 1000, 2000, 4000, 8000, 16000, 30000, 30000.
        FRetryMs = FRetryMs == 0 ? AccountRetryMs.load() : std::min(30000, FRetryMs * 2);
        lWait = FRetryMs;
      }
      // A time-out also doubles the read time-out, up to 30000. The next snapshot that succeeds
      // recomputes it from its own duration.
      if (TimedOut(lWhy)) FAccountReadTimeoutMs = std::min(30000, FAccountReadTimeoutMs * 2);
      SetAccountProblem("account not read: " + lWhy);
      SetAccountFeed(TqmtTraderFeed::NotLive, "account not read: " + lWhy);
      GetTraderDataLog().Notice("account not read (tried again in " + std::to_string(lWait) + " ms, waiting up to " +
                                std::to_string(FAccountReadTimeoutMs) + " ms for an answer): " + lWhy);
      // The retry goes through RequestAccountSnapshot rather than straight to the read, so the
      // account check and the Verifying state run again.
      PostAccountJob("snapshot", lWait, [this] { RequestAccountSnapshot(); });
    }
  });
}

bool TqmtTraderClient_Binance::MainCarriesAccount() const {
  // True only with no extra streams and an account, and either futures not routed elsewhere or
  // spot with its user stream switched on.
  return !HasExtraStreams() && FHasAccount && ((FClient_Futures && !Routed()) || (FClient && FClient->Binance().UserStream));
}

bool TqmtTraderClient_Binance::AccountStreamUp() {
  auto lUp = [](TqmtWebSocketClient* w) {
    auto c = w ? w->Connection() : nullptr;
    return c && c->Enabled();
  };
  // A dedicated user-data socket counts only when it is enabled and its subscription state is 1.
  // Otherwise the private socket is used, and failing that the main one.
  if (FUser.WS) return lUp(FUser.WS.get()) && FUser.API && FUser.API->SubscriptionState() == 1;
  if (FPrivate.WS) return lUp(FPrivate.WS.get());
  return lUp(&GetWSClient());
}

void TqmtTraderClient_Binance::AccountDown(const std::string& aWhy) {
  if (!FHasAccount) return;
  // Bumping the epoch makes every snapshot in flight fail at its next KeepSnapshot, so nothing
  // read before the drop gets applied.
  ++FAccountEpoch;
  if (AccountState().Live()) {
    std::int64_t lZero = 0;
    // The compare-exchange from 0 keeps the first drop's time, in ms, until a snapshot clears it.
    // A second drop before that leaves the earlier time, so ReadBackTrades covers the whole
    // outage. A drop while not live records nothing.
    FAccountDownAtMs.compare_exchange_strong(lZero, static_cast<std::int64_t>(std::time(nullptr)) * 1000);
  }
  SetAccountFeed(TqmtTraderFeed::NotLive, aWhy);
}

void TqmtTraderClient_Binance::KeepSnapshot(std::uint64_t aEpoch) const {
  // Called after each read and before its result is applied.
  if (FAccountEpoch.load() != aEpoch) throw TSnapshotDropped();
}

std::string TqmtTraderClient_Binance::AccountProblem() {
  std::lock_guard g(FAccountLock);
  return FAccountProblem;
}

void TqmtTraderClient_Binance::SetAccountProblem(const std::string& aText) {
  {
    std::lock_guard g(FAccountLock);
    FAccountProblem = aText;
  }
  // An empty text clears the problem without recording a connection error.
  if (!aText.empty()) RecordConnectionError(aText);
}

std::string TqmtTraderClient_Binance::MarketName() const {
  std::string lName;
  if (FClient)
    lName = "Spot";
  else if (FClient_Futures)
    lName = FClient_Futures->FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN ? "COIN-M futures" : "USDⓈ-M futures";
  else
    return std::string();
  if (FTestNet) lName += ", test network";
  return lName;
}

// ---- the snapshot ------------------------------------------------------------------------------------

void TqmtTraderClient_Binance::ReadAccountSnapshot() {
  // The epoch is taken before the first request, so a drop during any of the reads below is
  // caught.
  const std::uint64_t lStarted = GetTicks();
  const std::uint64_t lEpoch = FAccountEpoch.load();
  if (!FAccountSpot && !FAccountFutures) MakeAccountREST();
  // The first snapshot uses the configured read time-out; later ones use the value adapted below.
  if (FAccountReadTimeoutMs == 0) FAccountReadTimeoutMs = AccountReadTimeoutMs.load();
  for (TqmtHTTP_API_Binance* r : {static_cast<TqmtHTTP_API_Binance*>(FAccountSpot.get()), static_cast<TqmtHTTP_API_Binance*>(FAccountFutures.get())})
    if (r) r->ReadTimeout = FAccountReadTimeoutMs;
  if (FClient)
    ReadSpotSnapshot(lEpoch);
  else if (FClient_Futures)
    ReadFuturesSnapshot(lEpoch);
  else
    return;
  // Trades made while the stream was down: read back once the orders are settled.
  if (FAccountDownAtMs.load() != 0) {
    // Runs after the orders are reconciled. FAccountDownAtMs is cleared only after this succeeds;
    // if it throws, the next snapshot reads the trades back again, and the fills table keys rows
    // so repeats are not added twice.
    ReadBackTrades(TouchedSymbols(), lEpoch);
    FAccountDownAtMs = 0;
  }
  // A last check, so the feed is never set Live from a snapshot that a drop has overtaken.
  KeepSnapshot(lEpoch);
  FLastSnapshotMs = GetTicks() - lStarted;
  // The next read time-out is twice this snapshot's duration, between AccountReadTimeoutMs and
  // 30000. Example: 1800 ms gives 3600; 200 ms gives the configured floor.
  FAccountReadTimeoutMs = std::clamp(static_cast<int>(2 * FLastSnapshotMs.load()), AccountReadTimeoutMs.load(), 30000);
  ++FSnapshots;
  SetAccountProblem(std::string());
  // A snapshot alone does not make the feed live; the stream must be up as well.
  if (AccountStreamUp()) SetAccountFeed(TqmtTraderFeed::Live, std::string());
  GetTraderDataLog().Notice("account read in " + std::to_string(FLastSnapshotMs.load()) + " ms");
}

void TqmtTraderClient_Binance::ReadSpotSnapshot(std::uint64_t aEpoch) {
  if (!FAccountSpot) MakeAccountREST();
  TqmtJSON lAccount;
  // The server time is taken before the request, so any state the answer holds is at least this
  // new.
  const std::int64_t lSent = ServerNow(*FAccountSpot);
  lAccount.Read(FAccountSpot->GetAccountInformation());
  KeepSnapshot(aEpoch);
  // The spot account has a single update time, so every balance in it shares the same time.
  const std::int64_t lTime = SnapshotTime(lAccount.Find("updateTime"), lSent);
  std::vector<std::string> lHeld;
  if (const TqmtObjectJSON* B = lAccount.Find("balances")) {
    for (int i = 0; i < B->Count(); ++i) {
      const TqmtObjectJSON* b = B->At(i);
      const std::string lAsset(Text(b->Find("asset")));
      const long double lFree = Num(b->Find("free")), lLocked = Num(b->Find("locked"));
      // Zero balances are skipped, which also leaves them out of lHeld, so KeepOnly removes their
      // rows.
      if (lAsset.empty() || lFree + lLocked == 0) continue;
      lHeld.push_back(lAsset);
      {
        std::lock_guard g(FAccountLock);
        auto& k = FSpotBalances[lAsset];
        const auto lKnown = FBalanceTimes.find(lAsset);
        // The (total, free) pair is replaced only when the snapshot is not older than the last
        // time shown for the asset. This is checked before ApplyBalance moves that time forward.
        if (lKnown == FBalanceTimes.end() || lTime == 0 || lTime >= lKnown->second) k = {lFree + lLocked, lFree};
      }
      ApplyBalance(lAsset, lFree + lLocked, lFree, 0, lTime, lFree, std::string());
    }
  }
  GetTraderDataBalance().KeepOnly(lHeld);
  // Starts value streams for any asset newly held.
  UpdateValueStreams();
  TqmtJSON lOrders;
  // An empty symbol asks for the open orders of every symbol.
  lOrders.Read(FAccountSpot->GetOpenOrders(std::string()));
  KeepSnapshot(aEpoch);
  std::set<std::string> lOpen;
  for (int i = 0; i < lOrders.Count(); ++i) {
    const TqmtTraderOrder o = OrderOf(*lOrders.At(i));
    if (o.Id().empty()) continue;
    lOpen.insert(o.Id());
    // Keeps the exchange's id from the answer against the client id, for naming fills that are
    // read back later.
    RememberOrderId(*lOrders.At(i), o.Id());
    DoOrder(o);
  }
  // Orders the table holds as open but the exchange did not list are each given their final state.
  ReconcileOrders(lOpen, aEpoch);
}

void TqmtTraderClient_Binance::ReadFuturesSnapshot(std::uint64_t aEpoch) {
  if (!FAccountFutures) MakeAccountREST();
  const bool lUSDT = FClient_Futures->FuturesContracts == TqmtWSBinanceFuturesContracts::bfcUSDT;
  bool lSizesKnown;
  {
    std::lock_guard g(FAccountLock);
    // Contract sizes are fetched only while the map is empty, so at most once per successful fill
    // of it.
    lSizesKnown = !FContractSizes.empty();
  }
  if (!lUSDT && !lSizesKnown) {
    // Inverse contracts are valued by their size in USD, which only the symbol list tells.
    TqmtJSON lInfo;
    lInfo.Read(FAccountFutures->GetExchangeInformation());
    if (const TqmtObjectJSON* lSymbols = lInfo.Find("symbols")) {
      std::lock_guard g(FAccountLock);
      for (int i = 0; i < lSymbols->Count(); ++i)
        if (const TqmtObjectJSON* c = lSymbols->At(i)->Find("contractSize"))
          FContractSizes[std::string(Text(lSymbols->At(i)->Find("symbol")))] = Num(c);
    }
  }
  TqmtJSON lBalances;
  // Each list gets its own send time, because the requests run one after another.
  std::int64_t lSent = ServerNow(*FAccountFutures);
  lBalances.Read(FAccountFutures->GetAccountBalance());
  KeepSnapshot(aEpoch);
  std::vector<std::string> lHeld;
  for (int i = 0; i < lBalances.Count(); ++i) {
    const TqmtObjectJSON* b = lBalances.At(i);
    const std::string lAsset(Text(b->Find("asset")));
    const long double lWallet = Num(b->Find("balance"));
    // Zero wallets are skipped, and so are removed by KeepOnly like spot's zero balances.
    if (lAsset.empty() || lWallet == 0) continue;
    lHeld.push_back(lAsset);
    ApplyBalance(lAsset, lWallet, Num(b->Find("crossWalletBalance")), 0, SnapshotTime(b->Find("updateTime"), lSent),
                 Num(b->Find("availableBalance")), std::string());
  }
  GetTraderDataBalance().KeepOnly(lHeld);
  TqmtJSON lPositions;
  // Measured again, because the balance request took time of its own.
  lSent = ServerNow(*FAccountFutures);
  lPositions.Read(FAccountFutures->GetPositionInformation(std::string()));
  KeepSnapshot(aEpoch);
  std::vector<std::string> lOpenPositions;
  for (int i = 0; i < lPositions.Count(); ++i) {
    const TqmtObjectJSON* p = lPositions.At(i);
    const std::string lSymbol(Text(p->Find("symbol")));
    const long double lAmount = Num(p->Find("positionAmt"));
    bool lKnown;
    {
      std::lock_guard g(FAccountLock);
      // A zero row is still applied for a symbol already known, so a position closed while unseen
      // turns flat. Zero rows for symbols never held are skipped.
      lKnown = FPositions.count(lSymbol) > 0;
    }
    if (lSymbol.empty() || (lAmount == 0 && !lKnown)) continue;
    // Only non-zero positions keep their grid rows.
    if (lAmount != 0) lOpenPositions.push_back(lSymbol);
    // The details go first, so the record ApplyPosition builds carries the new liquidation price,
    // leverage and margin type.
    TakePositionDetails(lSymbol, *p);
    ApplyPosition(lSymbol, lAmount, Num(p->Find("entryPrice")), Num(p->Find("markPrice")), SnapshotTime(p->Find("updateTime"), lSent),
                  std::string());
  }
  GetTraderDataPosition().KeepOnly(lOpenPositions);
  std::set<std::string> lOpen;
  // Both lists are read before either is applied: a drop between them drops both.
  TqmtJSON lPlain, lConditional;
  lPlain.Read(FAccountFutures->GetOpenOrders(std::string()));
  // Conditional orders of today's futures (both margins) live in the Algo Order API.
  lConditional.Read(FAccountFutures->GetOpenAlgoOrders(std::string()));
  KeepSnapshot(aEpoch);
  std::vector<TqmtTraderOrder> lOpenConditional;
  for (const TqmtJSON* lOrders : {&lPlain, &lConditional})
    for (int i = 0; i < lOrders->Count(); ++i) {
      const TqmtTraderOrder o = OrderOf(*lOrders->At(i));
      if (o.Id().empty()) continue;
      lOpen.insert(o.Id());
      RememberOrderId(*lOrders->At(i), o.Id());
      // Reduce-only plain orders join the conditional ones for the sign-in sweep in
      // TakeUpBrackets.
      if (lOrders == &lConditional || o.ReduceOnly()) lOpenConditional.push_back(o);
      DoOrder(o);
    }
  ReconcileOrders(lOpen, aEpoch);
  // True only for the first futures snapshot. The flag is set after TakeUpBrackets returns, so a
  // snapshot that throws there still counts as the sign-in next time.
  const bool lSignIn = !FBracketsTakenUp;
  TakeUpBrackets(aEpoch, lSignIn, lOpenConditional);
  FBracketsTakenUp = true;
}

void TqmtTraderClient_Binance::ReconcileOrders(const std::set<std::string>& aOpen, std::uint64_t aEpoch) {
  // Each missing order costs one query. KeepSnapshot after each one stops the loop before applying
  // an answer that a drop has overtaken.
  for (const TqmtTraderData_Orders::TOpen& o : GetTraderDataOrders().OpenOrders()) {
    if (aOpen.count(o.Id)) continue;
    const TqmtTraderOrder lFinal = LookUpFinal(o);
    KeepSnapshot(aEpoch);
    DoOrder(lFinal);
  }
}

TqmtTraderOrder TqmtTraderClient_Binance::LookUpFinal(const TqmtTraderData_Orders::TOpen& aOrder) {
  // An order that left the open list filled, was cancelled or expired: its own record says which.
  const bool lAlgo = FClient_Futures && ConditionalType(aOrder.Type);
  try {
    TqmtJSON lAnswer;
    // Plain queries pass order id 0 and look the order up by its client id.
    lAnswer.Read(FClient ? FAccountSpot->QueryOrder(aOrder.Symbol, 0, aOrder.Id)
                 : lAlgo ? FAccountFutures->QueryAlgoOrder(aOrder.Id)
                         : FAccountFutures->QueryOrder(aOrder.Symbol, 0, aOrder.Id));
    TqmtTraderOrder o = OrderOf(lAnswer);
    RememberOrderId(lAnswer, aOrder.Id);
    // Gaps in the answer are filled from the table's own row, so the order still matches that row.
    if (o.Id().empty()) o.SetId(aOrder.Id);
    if (o.Symbol().empty()) o.SetSymbol(aOrder.Symbol);
    return o;
  } catch (const std::exception& e) {
    // Only refusal -2013 falls through to NOT_FOUND. Any other failure propagates and fails the
    // whole snapshot, which is then retried.
    if (RefusalCode(e) != -2013) throw;
  }
  // The exchange has no such order (another account, or an exchange that started afresh).
  TqmtTraderOrder o;
  o.SetDateTime(NowLocal());
  o.SetId(aOrder.Id);
  o.SetSymbol(aOrder.Symbol);
  o.SetOrderType(aOrder.Type);
  o.SetOrderStatus("NOT_FOUND");
  GetTraderDataLog().Notice("order " + aOrder.Id + " (" + aOrder.Symbol + ") is not known to the exchange: shown as NOT_FOUND");
  return o;
}

// ---- balances and positions in the exchange's order ------------------------------------------------

void TqmtTraderClient_Binance::ApplyBalance(const std::string& aAsset, long double aWallet, long double aCross,
                                            long double aChange, std::int64_t aTime, long double aAvailable,
                                            const std::string& aRaw) {
  std::lock_guard g(FAccountLock);
  std::int64_t& lShown = FBalanceTimes[aAsset];
  // Updates are ordered per asset. A time of 0 is always applied and never moves the stored time.
  // Example: with 5000 stored, an update at 4000 is dropped and one at 6000 is applied and stored.
  if (aTime != 0 && aTime < lShown) return;
  if (aTime != 0) lShown = aTime;
  // A negative available amount leaves the last known one in place.
  if (aAvailable >= 0) FAvailable[aAsset] = aAvailable;
  FLastChanges[aAsset] = aChange;
  TqmtTraderBalance b;
  b.SetSymbol(aAsset);
  b.SetWalletBalance(aWallet);
  b.SetCrossWalletBalance(aCross);
  b.SetBalanceChange(aChange);
  // Only spot balances are valued here; futures wallets carry no value.
  if (FClient) b.SetValue(SpotValueOf(aAsset, aWallet));
  b.SetRaw(aRaw);
  DoBalance(b);
}

namespace {
// Quote assets are valued at their face amount, with no price stream.
bool QuoteAsset(std::string_view aAsset) { return aAsset == "USDT" || aAsset == "USDC" || aAsset == "FDUSD" || aAsset == "BUSD"; }
}  // namespace

long double TqmtTraderClient_Binance::SpotValueOf(const std::string& aAsset, long double aWallet) const {
  if (QuoteAsset(aAsset)) return aWallet;
  const auto lPrice = FSpotPrices.find(aAsset);
  // Example: a wallet of 2 at price 30 gives 60. An asset with no price, or with the 0
  // placeholder, is valued 0.
  return lPrice == FSpotPrices.end() ? 0 : aWallet * lPrice->second;
}

void TqmtTraderClient_Binance::UpdateValueStreams() {
  if (!FClient) return;
  std::vector<std::string> lNew;
  {
    std::lock_guard g(FAccountLock);
    for (const auto& [lAsset, lWallet] : FSpotBalances) {
      // FValueChecked makes each asset be considered only once, so an asset without a USDT pair is
      // never checked again.
      if (lWallet.first == 0 || !FValueChecked.insert(lAsset).second) continue;
      // A stream is opened only for assets that have a USDT symbol in the broker's list.
      if (QuoteAsset(lAsset) || !Broker().Symbols().GetSymbol(lAsset + "USDT")) continue;
      std::string lStream = lAsset + "usdt@miniTicker";
      // Lower-cases the asset part only, since "usdt" is already lower case: "BTC" gives
      // "btcusdt@miniTicker".
      for (std::size_t i = 0; i < lAsset.size(); ++i) lStream[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lStream[i])));
      if (FValueStreams.insert(lStream).second) {
        // The 0 placeholder marks the asset as streamed, which is what DoReadMiniTicker checks
        // before it accepts a price.
        FSpotPrices.emplace(lAsset, 0);
        lNew.push_back(lStream);
      }
    }
  }
  // Subscribes outside the lock.
  if (!lNew.empty()) FClient->Subscribe(lNew);
}

void TqmtTraderClient_Binance::DoReadMiniTicker(TqmtJSON& aJSON) {
  // {"e":"24hrMiniTicker","s":"BTCUSDT","c":"27001.5",...}: the value of the asset held, anew.
  const std::string_view lSymbol = Text(aJSON.Find("s"));
  // The symbol must end in USDT and name an asset: "BTCUSDT" gives "BTC", while "USDT" alone is
  // refused.
  if (lSymbol.size() <= 4 || lSymbol.substr(lSymbol.size() - 4) != "USDT") return;
  const std::string_view lAsset = lSymbol.substr(0, lSymbol.size() - 4);
  const long double lPrice = Num(aJSON.Find("c"));
  std::lock_guard g(FAccountLock);
  const auto lIt = FSpotPrices.find(lAsset);
  // Unknown assets, prices that are not positive and unchanged prices are ignored, so an unmoved
  // ticker does not rewrite the row.
  if (lIt == FSpotPrices.end() || lPrice <= 0 || lIt->second == lPrice) return;
  lIt->second = lPrice;
  const auto lHeld = FSpotBalances.find(lIt->first);
  if (lHeld == FSpotBalances.end()) return;
  TqmtTraderBalance b;
  b.SetSymbol(lIt->first);
  // `.first` is the total and `.second` the free amount, as stored by ReadSpotSnapshot.
  b.SetWalletBalance(lHeld->second.first);
  b.SetCrossWalletBalance(lHeld->second.second);
  // The last balance change is shown again, so the row keeps it. The `[]` adds a 0 entry if none
  // was recorded.
  b.SetBalanceChange(FLastChanges[lIt->first]);
  b.SetValue(lHeld->second.first * lPrice);
  // Only its value moved: the table shows it; the listeners hear of balances, not of prices.
  GetTraderDataBalance().UpdateBalance(b);
}

std::string TqmtTraderClient_Binance::MarginAsset(const std::string& aSymbol) const {
  if (FClient_Futures && FClient_Futures->FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN)
    return aSymbol.substr(0, aSymbol.find("USD"));
  for (const char* q : {"USDT", "USDC", "BUSD"})
    if (aSymbol.size() > 4 && aSymbol.compare(aSymbol.size() - 4, 4, q) == 0) return q;
  return "USDT";
}

long double TqmtTraderClient_Binance::UnrealizedOf(const std::string& aSymbol, const TPositionState& p) const {
  // Any zero among amount, entry and mark gives 0, which also keeps the inverse formula from
  // dividing by zero.
  if (p.Amount == 0 || p.Entry == 0 || p.Mark == 0) return 0;
  if (FClient_Futures && FClient_Futures->FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN) {
    // Inverse contracts: a contract is worth its size in USD, the profit is in the coin.
    const auto lSize = FContractSizes.find(aSymbol);
    const long double lContract = lSize == FContractSizes.end() ? 1 : lSize->second;
    // Example: 10 contracts of size 100, entry 20000, mark 25000 give 10 × 100 × (0.00005 −
    // 0.00004) = 0.01 coin. A symbol without a known size counts as size 1.
    return p.Amount * lContract * (1 / p.Entry - 1 / p.Mark);
  }
  // Linear example: amount 2, entry 100, mark 110 gives 20; a short, with amount −2, gives −20.
  return p.Amount * (p.Mark - p.Entry);
}

void TqmtTraderClient_Binance::ApplyPosition(const std::string& aSymbol, long double aAmount, long double aEntry,
                                             long double aMark, std::int64_t aTime, const std::string& aRaw) {
  std::string lSubscribe, lUnSubscribe;
  bool lApplied = false;
  {
    std::lock_guard g(FAccountLock);
    TPositionState& p = FPositions[aSymbol];
    // The same time rule as balances: an update older than the stored one is dropped, and time 0
    // always applies.
    if (aTime != 0 && aTime < p.Time) return;
    lApplied = true;
    if (aTime != 0) p.Time = aTime;
    p.Amount = aAmount;
    p.Entry = aEntry;
    // A mark of 0 keeps the last mark, so the profit stays priced.
    if (aMark > 0) p.Mark = aMark;
    TqmtTraderPosition r = PositionRecord(aSymbol, p);
    r.SetRaw(aRaw);
    DoPosition(r);
    // The mark price of every symbol held streams while it is held.
    std::string lStream = aSymbol;
    for (char& c : lStream) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lStream += "@markPrice@1s";
    // One mark stream per held symbol: it opens when the position turns non-zero and closes when
    // it goes flat. "BTCUSDT" gives "btcusdt@markPrice@1s".
    if (aAmount != 0 && FMarkStreams.insert(lStream).second) lSubscribe = lStream;
    if (aAmount == 0 && FMarkStreams.erase(lStream)) lUnSubscribe = lStream;
  }
  if (FClient_Futures && !lSubscribe.empty()) FClient_Futures->Subscribe(std::vector<std::string>{lSubscribe});
  if (FClient_Futures && !lUnSubscribe.empty()) FClient_Futures->UnSubscribe(std::vector<std::string>{lUnSubscribe});
  // A position that went flat takes its brackets' legs with it.
  if (FClient_Futures && lApplied) PostBracketJob([this, aSymbol, aAmount] { CarryOut(FBracketBook.OnPosition(aSymbol, aAmount)); });
}

void TqmtTraderClient_Binance::DoReadMarkPrice(TqmtJSON& aJSON) {
  // {"e":"markPriceUpdate","s":"BTCUSDT","p":"27001.5",...}: the position of the symbol, valued anew.
  const std::string_view lSymbol = Text(aJSON.Find("s"));
  const long double lMark = Num(aJSON.Find("p"));
  if (lSymbol.empty() || lMark <= 0) return;
  // The mark is passed on for every symbol, but only held positions are repriced below.
  SetMarkPrice(std::string(lSymbol), lMark);
  std::lock_guard g(FAccountLock);
  const auto lIt = FPositions.find(lSymbol);
  if (lIt == FPositions.end() || lIt->second.Amount == 0) return;
  TPositionState& p = lIt->second;
  p.Mark = lMark;
  DoPosition(PositionRecord(lIt->first, p));
}

TqmtTraderPosition TqmtTraderClient_Binance::PositionRecord(const std::string& aSymbol, const TPositionState& p) const {
  TqmtTraderPosition r;
  r.SetSymbol(aSymbol);
  r.SetPosition(p.Amount);
  r.SetEntryPrice(p.Entry);
  r.SetMarketPrice(p.Mark);
  // Reads FContractSizes without locking; the callers shown here hold FAccountLock.
  r.SetUnRealizedProfit(UnrealizedOf(aSymbol, p));
  // A flat position shows no liquidation price, whatever was last read.
  r.SetLiquidationPrice(p.Amount != 0 ? p.Liquidation : 0);
  r.SetLeverage(p.Leverage);
  r.SetMarginType(p.MarginType);
  return r;
}

void TqmtTraderClient_Binance::TakePositionDetails(const std::string& aSymbol, const TqmtObjectJSON& e) {
  std::lock_guard g(FAccountLock);
  TPositionState& p = FPositions[aSymbol];
  // The liquidation price is always overwritten (0 when absent). Leverage changes only when a
  // positive value is given, and the margin type only when it is known.
  p.Liquidation = Num(e.Find("liquidationPrice"));
  if (const long double l = Num(e.Find("leverage")); l > 0) p.Leverage = l;
  // "cross" or "isolated" (the exchange's own words, lower case); an older answer says isolated as a flag.
  std::string lType(Text(e.Find("marginType")));
  // Falls back to the `isolated` flag when `marginType` is absent.
  if (lType.empty() && e.Find("isolated")) lType = Text(e.Find("isolated")) == "true" ? "isolated" : "cross";
  if (!lType.empty()) p.MarginType = lType;
}

std::vector<TqmtTraderAccountTotal> TqmtTraderClient_Binance::AccountTotals() {
  // The unrealised profit is the sum of the rows the positions grid shows, at their mark prices:
  // one figure for one thing, whenever each of them is looked at.
  std::vector<std::pair<std::string, long double>> lShown;
  {
    auto c = GetTraderDataPosition().GetTable().CloneCursor();
    // Unfiltered, so rows hidden in the grid still count towards the profit.
    c->SetFiltered(false);
    for (c->First(); !c->Eof(); c->Next())
      if (c->FieldByName("POSITION").AsExtended() != 0)
        lShown.emplace_back(c->FieldByName("SYMBOL").AsString(), c->FieldByName("UNREALIZED_PROFIT").AsExtended());
  }
  std::lock_guard g(FAccountLock);
  std::map<std::string, TqmtTraderAccountTotal> lTotals;
  // Available amounts come from FAvailable. On spot only USDT, USDC and FDUSD are listed.
  for (const auto& [lAsset, lAvailable] : FAvailable) {
    if (FClient && lAsset != "USDT" && lAsset != "USDC" && lAsset != "FDUSD") continue;  // spot: the quote assets
    lTotals[lAsset].Asset = lAsset;
    lTotals[lAsset].Available = lAvailable;
  }
  for (const auto& [lSymbol, lProfit] : lShown) {
    // Each shown row's profit is added to its margin asset's total; the row is created if needed.
    TqmtTraderAccountTotal& t = lTotals[MarginAsset(lSymbol)];
    t.Asset = MarginAsset(lSymbol);
    t.UnrealizedProfit += lProfit;
  }
  if (FClient) {
    long double lValue = 0;
    // Spot's total value, summed over every balance, is reported on the USDT row.
    for (const auto& [lAsset, lWallet] : FSpotBalances) lValue += SpotValueOf(lAsset, lWallet.first);
    lTotals["USDT"].Asset = "USDT";
    lTotals["USDT"].Value = lValue;
  }
  std::vector<TqmtTraderAccountTotal> lList;
  // The list follows the map's order, sorted by asset name.
  for (auto& [k, t] : lTotals) lList.push_back(t);
  return lList;
}

// ---- refreshes asked for by stream events ----------------------------------------------------------

void TqmtTraderClient_Binance::UpdateSymbolPosition(const std::string& aSymbol) {
  if (aSymbol.empty() || !FClient_Futures) return;
  // A separate client with fixed time-outs is created lazily, then configured again on each call.
  if (!FPositionREST) {
    FPositionREST = std::make_unique<TqmtHTTP_API_Binance_Futures_Rest>();
    FPositionREST->ConnectTimeout = 3000;
    FPositionREST->ReadTimeout = 5000;
  }
  FClient_Futures->ConfigureREST(*FPositionREST);
  std::string lAnswer;
  TqmtJSON lDocument;
  std::int64_t lSent = 0;
  try {
    // While the exchange asks us to wait this automatic request waits for the next account
    // update; a failed one is logged. Neither is a fault of the stream, which goes on.
    const TqmtBinanceHostState lHost = BinanceHostState(BinanceHostOf(FPositionREST->GetBaseURL()));
    // Returns quietly while the host is blocked, without asking.
    if (lHost.BlockedUntil > GetTicks()) return;
    lSent = ServerNow(*FPositionREST);
    lAnswer = FPositionREST->GetPositionInformation(aSymbol);
    lDocument.Read(lAnswer);
  } catch (const std::exception& e) {
    GetTraderDataLog().Notice("position of " + aSymbol + " not refreshed: " + e.what());
    return;
  }
  // Only an answer with exactly one row is applied.
  if (lDocument.Count() != 1) return;
  const TqmtObjectJSON* e = lDocument.At(0);
  TakePositionDetails(aSymbol, *e);
  // The raw answer is kept on the record. SnapshotTime keeps this refresh from overwriting a newer
  // stream update.
  ApplyPosition(aSymbol, Num(e->Find("positionAmt")), Num(e->Find("entryPrice")), Num(e->Find("markPrice")),
                SnapshotTime(e->Find("updateTime"), lSent), lAnswer);
}

void TqmtTraderClient_Binance::RefreshBalances() {
  // The available balance moves with margin and orders: the account event does not carry it.
  if (!FClient_Futures) return;
  try {
    if (!FAccountFutures) MakeAccountREST();
    TqmtJSON lBalances;
    lBalances.Read(FAccountFutures->GetAccountBalance());
    for (int i = 0; i < lBalances.Count(); ++i) {
      const TqmtObjectJSON* b = lBalances.At(i);
      const std::string lAsset(Text(b->Find("asset")));
      std::lock_guard g(FAccountLock);
      // Only assets already in FAvailable are updated; a new asset waits for the next snapshot.
      // The lock is taken once per row.
      if (!lAsset.empty() && FAvailable.count(lAsset)) FAvailable[lAsset] = Num(b->Find("availableBalance"));
    }
  } catch (const std::exception& e) {
    GetTraderDataLog().Notice("balances not refreshed: " + std::string(e.what()));
  }
}

// ---- the spot user-data subscription -----------------------------------------------------------------

void TqmtTraderClient_Binance::RetryUserData() {
  TqmtWSAPI_Binance_UserData* lApi = FUser.API.get();
  if (!lApi) return;
  int lWait;
  {
    std::lock_guard g(FAccountLock);
    // The same back-off as snapshots, with a counter of its own: AccountRetryMs, then doubling up
    // to 30000.
    FUserRetryMs = FUserRetryMs == 0 ? AccountRetryMs.load() : std::min(30000, FUserRetryMs * 2);
    lWait = FUserRetryMs;
  }
  // A refusal containing -1021 marks the request as late, so the clock is measured again before
  // resubscribing.
  const bool lLate = lApi->Refusal().find("-1021") != std::string::npos;
  PostAccountJob("user-data", lWait, [this, lLate] {
    // The server's clock measured again when the exchange called the request late.
    if (lLate) FUserClock.SyncServerTime();
    // Resubscribes only if the API still exists and is up when the job runs.
    if (FUser.API && FUser.API->Up()) FUser.API->Resubscribe();
  });
}

// ---- position tools ---------------------------------------------------------------------------------

long double TqmtTraderClient_Binance::PositionAmount(const std::string& aSymbol) {
  std::lock_guard g(FAccountLock);
  const auto lIt = FPositions.find(aSymbol);
  return lIt == FPositions.end() ? 0 : lIt->second.Amount;
}

std::uint64_t TqmtTraderClient_Binance::SubmitClosePosition(const std::string& aSymbol, bool aReverse, std::string& aWhy) {
  // The comma operator sets aWhy and returns 0, meaning nothing was submitted.
  if (!FClient_Futures) return aWhy = "positions are for futures", 0;
  const long double lAmount = PositionAmount(aSymbol);
  if (lAmount == 0) return aWhy = "there is no " + aSymbol + " position", 0;
  TqmtTraderOrderRequest r;
  r.Symbol = aSymbol;
  r.Type = TqmtTraderOrderType::totMarket;
  r.Side = lAmount > 0 ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
  // Example: a position of −3 closes with a buy of 3, reduce-only. Reversing buys 6 without
  // reduce-only and ends at +3.
  r.Size = (aReverse ? 2 : 1) * (lAmount > 0 ? lAmount : -lAmount);
  // Closing must never open the other way, whatever filled meanwhile; a reversal must.
  r.ReduceOnly = !aReverse;
  return SubmitOrder(r);
}

std::uint64_t TqmtTraderClient_Binance::SubmitLeverage(const std::string& aSymbol, int aLeverage, std::string& aWhy) {
  if (!FClient_Futures) return aWhy = "leverage is for futures", 0;
  // Leverage outside 1 to 125 is refused before any request.
  if (aLeverage < 1 || aLeverage > 125) return aWhy = "the leverage is a whole number from 1 to 125", 0;
  return SubmitTask(aSymbol, "set the " + aSymbol + " leverage to " + std::to_string(aLeverage) + "x", [this, aSymbol, aLeverage] {
    FClient_Futures->REST_API().ChangeInitialLeverage(aSymbol, aLeverage);
    // After the change, the symbol's position is refreshed on the account worker, under a key of
    // its own per symbol.
    PostAccountJob("position:" + aSymbol, 0, [this, aSymbol] { UpdateSymbolPosition(aSymbol); });
  });
}

std::uint64_t TqmtTraderClient_Binance::SubmitMarginType(const std::string& aSymbol, bool aIsolated, std::string& aWhy) {
  if (!FClient_Futures) return aWhy = "margin modes are for futures", 0;
  // The exchange's words for the two margin modes.
  const std::string lType = aIsolated ? "ISOLATED" : "CROSSED";
  return SubmitTask(aSymbol, "set the " + aSymbol + " margin mode to " + (aIsolated ? "isolated" : "cross"), [this, aSymbol, lType] {
    try {
      FClient_Futures->REST_API().ChangeMarginType(aSymbol, lType);
    } catch (const std::exception& e) {
      // Already so: nothing to change, which is what was asked.
      if (std::string(e.what()).find("-4046") == std::string::npos) throw;
    }
    PostAccountJob("position:" + aSymbol, 0, [this, aSymbol] { UpdateSymbolPosition(aSymbol); });
  });
}

// ---- brackets ---------------------------------------------------------------------------------------

std::string TqmtTraderClient_Binance::BracketsFileName(bool aFutures, int aFuturesContracts, bool aTestNet, const std::string& aApiKey) {
  const std::string lFolder = GetTraderDataFolder();
  // Spot, or no data folder, gives an empty name, so no bracket file is kept for either.
  if (!aFutures || lFolder.empty()) return std::string();
  // The key's fingerprint (FNV-1a), not the key.
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : aApiKey) h = (h ^ c) * 16777619u;
  char lPrint[9];
  // Eight zero-padded hex digits; the ninth byte holds the terminating NUL.
  std::snprintf(lPrint, sizeof lPrint, "%08x", h);
  // Example shape: `<folder>/brackets-<market>-testnet-0a1b2c3d.json`, with `-testnet` present
  // only on the test network.
  return lFolder + "/brackets-" + DataMarket(aFutures, aFuturesContracts) + (aTestNet ? "-testnet-" : "-") + lPrint + ".json";
}

std::uint64_t TqmtTraderClient_Binance::SubmitBracketOrder(TqmtTraderOrderRequest& aRequest, long double aTakeProfit,
                                                           long double aStopLoss, std::string& aWhy) {
  if (!FClient_Futures && !FClient) return aWhy = "not signed in", 0;
  if (aWhy = BracketProblem(aRequest, aTakeProfit, aStopLoss); !aWhy.empty()) return 0;
  // An id is given before the book is written, so the bracket's id equals its entry's client order
  // id.
  if (aRequest.ClientOrderId.empty()) aRequest.ClientOrderId = NewClientOrderId();
  // Without a trigger this is a plain order.
  if (!(aTakeProfit > 0 || aStopLoss > 0)) return SubmitOrder(aRequest);
  if (FClient) return SubmitSpotBracket(aRequest, aTakeProfit, aStopLoss, aWhy);
  TqmtBracket b;
  b.Id = aRequest.ClientOrderId;
  b.Symbol = aRequest.Symbol;
  b.Side = aRequest.Side;
  b.Size = aRequest.Size;
  b.TakeProfit = aTakeProfit;
  b.StopLoss = aStopLoss;
  b.Entry = aRequest.Text();
  // Any entry other than market or limit goes through the algo API, which TakeUpBrackets queries
  // accordingly.
  b.EntryAlgo = aRequest.Type != TqmtTraderOrderType::totMarket && aRequest.Type != TqmtTraderOrderType::totLimit;
  try {
    // On file before the entry leaves: a program that dies now still protects what fills.
    FBracketBook.Add(b);
  } catch (const std::exception& e) {
    aWhy = std::string("the bracket cannot be kept: ") + e.what();
    return 0;
  }
  return SubmitOrder(aRequest);
}

std::string TqmtTraderClient_Binance::BracketProblem(const TqmtTraderOrderRequest& aRequest, long double aTakeProfit,
                                                    long double aStopLoss) {
  if (aTakeProfit < 0 || aStopLoss < 0) return "the take-profit and stop-loss triggers are positive prices";
  const bool lBuy = aRequest.Side == TqmtTraderOrderSide::stosBuy;
  // Example: a buy with take-profit 110 and stop-loss 100 passes; 100 and 110 are refused, and so
  // are equal triggers.
  if (aTakeProfit > 0 && aStopLoss > 0 && (lBuy ? aTakeProfit <= aStopLoss : aTakeProfit >= aStopLoss))
    return std::string("the take-profit of a ") + (lBuy ? "buy lies above" : "sell lies below") + " its stop-loss";
  if (aRequest.ReduceOnly && (aTakeProfit > 0 || aStopLoss > 0)) return "a reduce-only order opens nothing to protect";
  return std::string();
}

std::uint64_t TqmtTraderClient_Binance::SubmitSpotBracket(TqmtTraderOrderRequest& aRequest, long double aTakeProfit,
                                                          long double aStopLoss, std::string& aWhy) {
  // One order list: the exchange keeps the legs (nothing here to follow or to lose).
  aRequest.TakeProfit = aTakeProfit;
  aRequest.StopLoss = aStopLoss;
  // Checked after the triggers are copied onto the request, because the spot check reads the
  // request itself.
  if (aWhy = SpotBracketProblem(aRequest, aTakeProfit, aStopLoss); !aWhy.empty()) return 0;
  return SubmitOrder(aRequest);
}

std::string TqmtTraderClient_Binance::SpotBracketProblem(const TqmtTraderOrderRequest& r, long double aTakeProfit, long double aStopLoss) {
  const bool lPair = aTakeProfit > 0 && aStopLoss > 0;
  // Without OCO the entry must be a limit order, because it starts the order list.
  if (!r.Oco && r.Type != TqmtTraderOrderType::totLimit)
    return "on spot a take-profit and stop-loss go with a limit order (the exchange's order lists start from one)";
  TqmtTraderSymbolRules lRules;
  // Unknown symbol rules leave the list checks out.
  if (SymbolRules(r.Symbol, lRules)) {
    if (!r.Oco && !lRules.OtoAllowed) return r.Symbol + " takes no order lists: a take-profit or stop-loss cannot go with the order";
    if (lPair && !lRules.OcoAllowed) return r.Symbol + " takes no OCO lists: a take-profit and a stop-loss cannot go together";
  }
  // The exchange's rule for the pair, against the last price: a sell pair's take-profit above it
  // and its stop-loss below; a buy pair the other way.
  const bool lPairSells = r.Oco ? r.Side == TqmtTraderOrderSide::stosSell : r.Side == TqmtTraderOrderSide::stosBuy;
  // Example: a pair that sells, with the last price at 100, needs a take-profit above 100 and a
  // stop-loss below it. A last price of 0 skips these checks.
  const long double lLast = MarketQuote(r.Symbol).Last;
  if (lLast > 0) {
    const std::string lAt = " the last price " + TraderNumberText(lLast);
    if (aTakeProfit > 0 && (lPairSells ? aTakeProfit <= lLast : aTakeProfit >= lLast))
      return "the take-profit " + TraderNumberText(aTakeProfit) + (lPairSells ? " must lie above" : " must lie below") + lAt;
    if (aStopLoss > 0 && (lPairSells ? aStopLoss >= lLast : aStopLoss <= lLast))
      return "the stop-loss " + TraderNumberText(aStopLoss) + (lPairSells ? " must lie below" : " must lie above") + lAt;
  }
  return std::string();
}

std::uint64_t TqmtTraderClient_Binance::SubmitProtection(const std::string& aSymbol, TqmtTraderOrderSide aSide, long double aSize,
                                                         long double aTakeProfit, long double aStopLoss, std::string& aWhy) {
  if (!FClient) return aWhy = "an OCO list is for spot (futures protect through brackets)", 0;
  if (!(aTakeProfit > 0 || aStopLoss > 0)) return aWhy = "neither a take-profit nor a stop-loss was given", 0;
  TqmtTraderOrderRequest r;
  r.Symbol = aSymbol;
  r.Side = aSide;
  r.Size = aSize;
  r.ClientOrderId = NewClientOrderId();
  // Both triggers make an OCO; a take-profit alone a post-only limit at its price; a stop-loss
  // alone a stop at its trigger.
  if (aTakeProfit > 0 && aStopLoss > 0) {
    r.Oco = true;
    r.Type = TqmtTraderOrderType::totLimit;
    r.TakeProfit = aTakeProfit;
    r.StopLoss = aStopLoss;
  } else if (aTakeProfit > 0) {
    // One leg is a plain order: a take-profit resting at its price.
    r.Type = TqmtTraderOrderType::totLimit;
    r.Price = aTakeProfit;
    r.PostOnly = true;
  } else {
    r.Type = TqmtTraderOrderType::totStop;
    r.StopPrice = aStopLoss;
  }
  // Only the OCO case is checked against the spot rules here.
  if (r.Oco)
    if (aWhy = SpotBracketProblem(r, aTakeProfit, aStopLoss); !aWhy.empty()) return 0;
  return SubmitOrder(r);
}

std::uint64_t TqmtTraderClient_Binance::SubmitCancelList(const std::string& aSymbol, const std::string& aListId) {
  return SubmitTask(aSymbol, "cancel the " + aSymbol + " order list " + aListId, [this, aSymbol, aListId] {
    if (!FClient) throw Exception("order lists are for spot");
    // The list id is parsed when the task runs; an id that is not numeric throws there.
    FClient->REST_API().CancelOCO(aSymbol, std::stoll(aListId), std::string(), std::string());
  });
}

std::vector<std::string> TqmtTraderClient_Binance::Brackets() {
  std::vector<std::string> lIds;
  for (const TqmtBracket& b : FBracketBook.List()) lIds.push_back(b.Id);
  return lIds;
}

void TqmtTraderClient_Binance::PostBracketJob(std::function<void()> aWork) {
  // Keys of their own: every event is a job, in the order they came.
  FBracketWorker.Request("bracket:" + std::to_string(++FBracketJobs), std::move(aWork));
}

void TqmtTraderClient_Binance::DoOrder(const TqmtTraderOrder& aOrder) {
  // The order is recorded first; the bracket book hears of it afterwards, and only for futures
  // orders the book follows.
  TqmtTraderClient::DoOrder(aOrder);
  if (!FClient_Futures || !FBracketBook.Follows(aOrder)) return;
  // A conditional order has no exchange order id of its own here (its real order has one).
  const bool lConditional = aOrder.ExchangeId().empty() && ConditionalType(aOrder.OrderType());
  PostBracketJob([this, aOrder, lConditional] {
    CarryOut(FBracketBook.OnOrder(aOrder, lConditional, aOrder.ExchangeId(), aOrder.TriggeredId()));
  });
}

void TqmtTraderClient_Binance::DoCommandResult(const TqmtTraderCommandResult& r) {
  if (!FClient_Futures || r.Kind != TqmtTraderCommandKind::tckOrder) return;
  // Only futures order commands that were refused or never placed, whose client id the book knows,
  // go further.
  if (r.Outcome != TqmtTraderOutcome::tocRefused && r.Outcome != TqmtTraderOutcome::tocNotPlaced) return;
  if (!FBracketBook.Knows(r.ClientOrderId)) return;
  // The queue ended with the session before sending it: left as it is in the file, so that the
  // next start finds it never placed (an entry's bracket dropped, a leg placed again).
  if (r.Message == "not sent: the session ended") return;
  // An entry never placed takes its bracket with it; a leg refused is an alarm.
  FBracketBook.EntryRefused(r.ClientOrderId);
  // A command that was never placed is described as "not placed"; a refused one carries the
  // exchange's message.
  CarryOut(FBracketBook.OnLegRefused(r.ClientOrderId, r.Outcome == TqmtTraderOutcome::tocNotPlaced ? "not placed" : r.Message));
}

// Runs in this order: notes, new orders, cancels, alarms, then ended alarms.
void TqmtTraderClient_Binance::CarryOut(TqmtBracketActions a) {
  if (a.Empty()) return;
  for (const std::string& n : a.Notes) GetTraderDataLog().Notice(n);
  // The new legs first: an older leg is cancelled only once its successor is on the exchange.
  for (TqmtTraderOrderRequest& r : a.Place) SubmitOrder(r);
  for (const auto& [lSymbol, lId] : a.Cancel) SubmitCancel(lSymbol, lId);
  for (const TqmtBracketAlarm& lAlarm : a.Alarms) {
    GetTraderDataLog().Notice("UNPROTECTED: " + lAlarm.Text);
    DoNotifyProtection({true, lAlarm.BracketId, lAlarm.Symbol, lAlarm.Text});
  }
  for (const TqmtBracketAlarm& lAlarm : a.Ended) DoNotifyProtection({false, lAlarm.BracketId, lAlarm.Symbol, std::string()});
}

std::vector<TqmtTraderProtectionAlarm> TqmtTraderClient_Binance::ProtectionAlarms() {
  std::vector<TqmtTraderProtectionAlarm> r;
  for (const TqmtBracketAlarm& a : FBracketBook.Alarms()) r.push_back({true, a.BracketId, a.Symbol, a.Text});
  return r;
}

void TqmtTraderClient_Binance::DismissProtectionAlarm(const std::string& aKey) {
  std::string lSymbol;
  // The symbol is found before Dismiss, while the alarm is still listed. The last match wins; with
  // no match the notice carries an empty symbol.
  for (const TqmtBracketAlarm& a : FBracketBook.Alarms())
    if (a.BracketId == aKey) lSymbol = a.Symbol;
  CarryOut(FBracketBook.Dismiss(aKey));
  DoNotifyProtection({false, aKey, lSymbol, std::string()});
}

void TqmtTraderClient_Binance::TakeUpBrackets(std::uint64_t aEpoch, bool aSignIn, const std::vector<TqmtTraderOrder>& aOpenConditional) {
  // What the exchange says of each bracket's orders now, all of it in before anything is decided.
  auto lFeed = [&](const TqmtBracket& b, const std::string& aId, bool aAlgo, const std::string& aExchangeId) {
    TqmtJSON lAnswer;
    try {
      if (aAlgo)
        lAnswer.Read(FAccountFutures->QueryAlgoOrder(aId));
      else
        lAnswer.Read(FAccountFutures->QueryOrder(b.Symbol, aExchangeId.empty() ? 0 : std::stoll(aExchangeId), aExchangeId.empty() ? aId : ""));
    } catch (const std::exception& e) {
      if (RefusalCode(e) != -2013) throw;
      return false;
    }
    // Each answer is applied only if no drop has come since the snapshot began.
    KeepSnapshot(aEpoch);
    const TqmtTraderOrder o = OrderOf(lAnswer);
    CarryOut(FBracketBook.OnOrder(o, aAlgo, o.ExchangeId(), o.TriggeredId(), true));
    return true;
  };
  // Feeds the book a NOT_FOUND row for an order the exchange no longer has.
  auto lNotFound = [&](const TqmtBracket& b, const std::string& aId, bool aAlgo) {
    TqmtTraderOrder o;
    o.SetId(aId);
    o.SetSymbol(b.Symbol);
    o.SetOrderStatus("NOT_FOUND");
    CarryOut(FBracketBook.OnOrder(o, aAlgo, std::string(), std::string(), true));
  };
  std::set<std::string> lSymbols;
  for (const TqmtBracket& lKept : FBracketBook.List()) {
    lSymbols.insert(lKept.Symbol);
    if (!lKept.EntryEnded && !lFeed(lKept, lKept.Id, lKept.EntryAlgo, std::string())) {
      // No recorded status means the entry was written but never sent, so the bracket is dropped
      // rather than marked NOT_FOUND.
      if (lKept.EntryStatus.empty()) {
        // Written, then the program ended before the order left: nothing was placed.
        GetTraderDataLog().Notice("bracket of " + lKept.Entry + " dropped: its order never reached the exchange");
        FBracketBook.EntryRefused(lKept.Id);
        continue;
      }
      lNotFound(lKept, lKept.Id, lKept.EntryAlgo);
    }
    // The bracket as it is now (a conditional entry may have named its real order).
    TqmtBracket b;
    // Read again from the book, because the feeding above may have changed this bracket or removed
    // it.
    for (const TqmtBracket& e : FBracketBook.List())
      if (e.Id == lKept.Id) b = e;
    if (b.Id.empty()) continue;
    // A conditional entry that has triggered is followed through its real order, queried by
    // exchange id.
    if (b.EntryAlgo && !b.EntryOrderId.empty() && !b.EntryEnded) lFeed(b, std::string(), false, b.EntryOrderId);
    for (const TqmtBracketLeg& l : b.Legs) {
      if (l.Ended()) continue;
      if (lFeed(b, l.Id, true, std::string())) continue;
      // A leg with no status was sent but never placed, so the book places it again.
      if (l.Status.empty())
        CarryOut(FBracketBook.OnLegRefused(l.Id, std::string(), true));  // sent, never placed: placed again
      else
        lNotFound(b, l.Id, true);
    }
  }
  // Positions are given only after all orders, per symbol, with 0 for a symbol not held.
  for (const std::string& lSymbol : lSymbols) {
    long double lAmount = 0;
    {
      std::lock_guard g(FAccountLock);
      if (const auto p = FPositions.find(lSymbol); p != FPositions.end()) lAmount = p->second.Amount;
    }
    CarryOut(FBracketBook.OnPosition(lSymbol, lAmount, true));
  }
  // Decided once everything is in.
  CarryOut(FBracketBook.Evaluate());
  if (!aSignIn) return;
  // Reduce-only conditional orders the exchange left for positions now flat (the exchange does
  // not cancel them): they could only ever be refused, or open something if a position returns.
  for (const TqmtTraderOrder& o : aOpenConditional) {
    // The bracket book's own orders are skipped; it handles those itself.
    if (!o.ReduceOnly() || FBracketBook.Knows(o.Id())) continue;
    {
      std::lock_guard g(FAccountLock);
      const auto p = FPositions.find(o.Symbol());
      // Orders whose position is still open are kept.
      if (p != FPositions.end() && p->second.Amount != 0) continue;
    }
    GetTraderDataLog().Notice("the reduce-only " + o.OrderType() + " " + o.Id() + " of " + o.Symbol() +
                              " is left from a position now flat: cancelled");
    SubmitCancel(o.Symbol(), o.Id());
  }
}

// ---- fills read back after an outage ----------------------------------------------------------------

void TqmtTraderClient_Binance::RememberOrderId(const std::string& aSymbol, std::string_view aOrderId, const std::string& aClientOrderId) {
  // Any empty part records nothing. The key is "SYMBOL:orderId", e.g. "BTCUSDT:12345"; a later
  // record overwrites an earlier one.
  if (aSymbol.empty() || aOrderId.empty() || aClientOrderId.empty()) return;
  std::lock_guard g(FAccountLock);
  FClientOrderIds[aSymbol + ":" + std::string(aOrderId)] = aClientOrderId;
}

void TqmtTraderClient_Binance::NoteTradeId(const std::string& aSymbol, std::int64_t aTradeId) {
  if (aSymbol.empty() || aTradeId <= 0) return;
  std::lock_guard g(FAccountLock);
  std::int64_t& lLast = FLastTradeIds[aSymbol];
  // Keeps the highest id seen: 10, then 7, leaves 10.
  lLast = std::max(lLast, aTradeId);
}

std::set<std::string> TqmtTraderClient_Binance::TouchedSymbols() {
  // The union of symbols with open orders, known trades, non-zero positions and remembered order
  // ids.
  std::set<std::string> lSymbols;
  for (const TqmtTraderData_Orders::TOpen& o : GetTraderDataOrders().OpenOrders()) lSymbols.insert(o.Symbol);
  std::lock_guard g(FAccountLock);
  for (const auto& [lSymbol, lId] : FLastTradeIds) lSymbols.insert(lSymbol);
  for (const auto& [lSymbol, p] : FPositions)
    if (p.Amount != 0) lSymbols.insert(lSymbol);
  // The symbol is the part of the key before the colon.
  for (const auto& [lKey, lId] : FClientOrderIds) lSymbols.insert(lKey.substr(0, lKey.find(':')));
  return lSymbols;
}

void TqmtTraderClient_Binance::ReadBackTrades(const std::set<std::string>& aSymbols, std::uint64_t aEpoch) {
  // Per symbol from the trade after the last one held (ids are per symbol), else from a little
  // before the outage began; a full page asks for the next. Each trade is one row whatever
  // happens twice: the table keys it by symbol and trade id.
  constexpr int kPage = 1000;
  // Starts one minute before the drop, as a margin.
  const std::int64_t lSince = FAccountDownAtMs.load() - 60000;
  int lAdded = 0;
  for (const std::string& lSymbol : aSymbols) {
    std::int64_t lFrom;
    {
      std::lock_guard g(FAccountLock);
      const auto lIt = FLastTradeIds.find(lSymbol);
      // Resumes after the highest trade held; 0 means no id is known.
      lFrom = lIt == FLastTradeIds.end() ? 0 : lIt->second + 1;
    }
    for (;;) {
      TqmtJSON lTrades;
      // The start time is used only when no id is known; with an id (e.g. last id 500 gives
      // from-id 501) the start is 0.
      const std::int64_t lStart = lFrom == 0 ? lSince : 0;
      lTrades.Read(FClient ? FAccountSpot->GetAccountTradeList(lSymbol, lStart, 0, lFrom, kPage)
                           : FAccountFutures->GetAccountTradeList(lSymbol, lStart, 0, lFrom, kPage));
      KeepSnapshot(aEpoch);
      for (int i = 0; i < lTrades.Count(); ++i) {
        const TqmtObjectJSON& t = *lTrades.At(i);
        TqmtTraderFill f;
        f.Symbol = lSymbol;
        f.TradeId = Millis(t.Find("id"));
        f.Time = Millis(t.Find("time"));
        f.Price = Num(t.Find("price"));
        f.Size = Num(t.Find("qty"));
        f.Fee = Num(t.Find("commission"));
        f.FeeAsset = std::string(Text(t.Find("commissionAsset")));
        f.RealizedProfit = Num(t.Find("realizedPnl"));
        if (const TqmtObjectJSON* lSide = t.Find("side"))
          f.Side = std::string(lSide->ValueView());
        else
          f.Side = Text(t.Find("isBuyer")) == "true" ? "BUY" : "SELL";
        const std::string lOrderId(Text(t.Find("orderId")));
        {
          std::lock_guard g(FAccountLock);
          const auto lIt = FClientOrderIds.find(lSymbol + ":" + lOrderId);
          // The client order id is used when remembered, the exchange's otherwise.
          f.OrderId = lIt != FClientOrderIds.end() ? lIt->second : lOrderId;
        }
        // Only rows not seen before are counted.
        if (GetTraderDataFills().AddFill(f)) ++lAdded;
        NoteTradeId(lSymbol, f.TradeId);
        // Moves the next page past the highest id read.
        lFrom = std::max(lFrom, f.TradeId + 1);
      }
      // A short page ends the symbol; a full page of 1000 asks for the next.
      if (lTrades.Count() < kPage) break;
    }
  }
  if (lAdded > 0) GetTraderDataLog().Notice(std::to_string(lAdded) + " fill(s) made while the account's stream was down read back");
}
