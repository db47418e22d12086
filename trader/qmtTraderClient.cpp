#include "qmtTraderClient.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <vector>

#include "qmtTraderData_Balance.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderData_Position.h"
#include "qmtTraderData_Symbols.h"
#include "qmtTraderData_Ticker.h"
#include "qmtTraderHelpers.h"

namespace {
std::atomic<TqmtTraderClient*> gTraderClient{nullptr};
}  // namespace

TqmtTraderClient* GetTraderClient() { return gTraderClient.load(); }

TqmtTraderClient::TqmtTraderClient() { FHolds->Client = this; }

TqmtTraderStreamHold::~TqmtTraderStreamHold() {
  std::shared_ptr<TRegistry> r = FRegistry.lock();
  if (!r) return;
  std::lock_guard g(r->Lock);
  auto lIt = r->Counts.find(FSymbol);
  if (lIt == r->Counts.end() || --lIt->second > 0) return;
  r->Counts.erase(lIt);
  TqmtTraderClient* c = r->Client;
  if (!c) return;
  const std::vector<std::string> lWatched = c->WatchListSymbols();
  if (std::find(lWatched.begin(), lWatched.end(), FSymbol) != lWatched.end()) return;
  try {
    c->UnSubscribeTicker(FSymbol);
    c->UnSubscribeBookDepth(FSymbol);
    c->UnSubscribeTrades(FSymbol);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmtTrader: unsubscribing %s: %s\n", FSymbol.c_str(), e.what());
  }
}

std::unique_ptr<TqmtTraderStreamHold> TqmtTraderClient::HoldStreams(const std::string& aSymbol) {
  bool lFirst;
  {
    std::lock_guard g(FHolds->Lock);
    lFirst = ++FHolds->Counts[aSymbol] == 1;
  }
  if (lFirst) {
    const std::vector<std::string> lWatched = WatchListSymbols();
    if (std::find(lWatched.begin(), lWatched.end(), aSymbol) == lWatched.end()) {
      try {
        SubscribeTicker(aSymbol);
        SubscribeBookDepth(aSymbol);
        SubscribeTrades(aSymbol);
      } catch (const EAbstractError&) {
        // A client without streams: nothing to hold.
      }
    }
  }
  return std::unique_ptr<TqmtTraderStreamHold>(new TqmtTraderStreamHold(FHolds, aSymbol));
}

bool TqmtTraderClient::StreamsHeld(const std::string& aSymbol) {
  std::lock_guard g(FHolds->Lock);
  return FHolds->Counts.count(aSymbol) > 0;
}

std::vector<std::string> TqmtTraderClient::SubscribedSymbols() {
  std::vector<std::string> lSymbols = WatchListSymbols();
  std::lock_guard g(FHolds->Lock);
  for (const auto& [lSymbol, lCount] : FHolds->Counts)
    if (std::find(lSymbols.begin(), lSymbols.end(), lSymbol) == lSymbols.end()) lSymbols.push_back(lSymbol);
  return lSymbols;
}

TqmtTraderClient::~TqmtTraderClient() {
  {
    // Holds that outlive the client do nothing.
    std::lock_guard g(FHolds->Lock);
    FHolds->Client = nullptr;
  }
  TqmtTraderClient* lSelf = this;
  gTraderClient.compare_exchange_strong(lSelf, nullptr);
  StopCommands();
  // The stream goes first, so no event reaches a half-destroyed client.
  try {
    Disconnect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmtTrader: disconnecting at exit: %s\n", e.what());
  }
  {
    std::lock_guard g(FReplaceThreadLock);
    if (FReplaceThread.joinable()) FReplaceThread.join();
  }
  FWSClient.reset();
  FRetiredWSClient.reset();
}

std::unique_ptr<TqmtWebSocketClient> TqmtTraderClient::MakeWSClient() {
  auto lClient = std::make_unique<TqmtWebSocketClient>();
  TqmtWebSocketClient* lSelf = lClient.get();
  lClient->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  lClient->OnException = [this](TqmtWSConnection*, const std::exception& e) {
    {
      std::lock_guard g(FErrorLock);
      FLastConnectionError = e.what();
    }
    DoClientException(e);
  };
  // Messages of a connection being replaced still count (the data is the same); its connect and
  // disconnect do not change what the listeners see.
  lClient->OnMessage = [this](TqmtWSConnection*, std::string_view aText) { DoClientMessage(aText); };
  lClient->OnConnect = [this, lSelf](TqmtWSConnection*) {
    if (lSelf == FReplacement.load())
      DoSubscribeAll();  // the replacement: same state for the listeners, the watch list moves over
    else if (IsCurrentWSClient(lSelf))
      DoClientConnect();
  };
  lClient->OnDisconnect = [this, lSelf](TqmtWSConnection*, int) {
    if (IsCurrentWSClient(lSelf) && lSelf != FReplaced.load()) DoClientDisconnect();
  };
  lClient->HeartBeat.Enabled = true;
    // The beat looks every second and pings only after 1.5 s of silence: a quiet connection is
    // probed at once (its prices are marked stale when it stays silent), a busy one costs nothing.
    // A ping unanswered for 8 s drops the connection, and the watchdog (10 s) replaces it. Without a
    // time-out a connection that dies without a close would never be noticed.
    lClient->HeartBeat.Interval = 1;
    lClient->HeartBeat.OnlyAfterSilenceMs = 1500;
    lClient->HeartBeat.Timeout = 8;
    lClient->WatchDog.Enabled = true;
    lClient->WatchDog.Interval = 10;
  lClient->TLSOptions.Version = TwsTLSVersions::tls1_2;
  // The API key travels on this connection's neighbours: know whom we talk to.
  lClient->TLSOptions.VerifyCertificate = true;
  return lClient;
}

void TqmtTraderClient::CopyConnectionSettings(const TqmtWebSocketClient& aFrom, TqmtWebSocketClient& aTo) {
  aTo.HeartBeat = aFrom.HeartBeat;
  aTo.WatchDog = aFrom.WatchDog;
  aTo.TLSOptions = aFrom.TLSOptions;
  aTo.Proxy = aFrom.Proxy;
  aTo.ConnectTimeout = aFrom.ConnectTimeout;
  aTo.HandshakeTimeout = aFrom.HandshakeTimeout;
}

bool TqmtTraderClient::IsCurrentWSClient(const TqmtWebSocketClient* aClient) {
  std::lock_guard g(FWSClientLock);
  return FWSClient.get() == aClient;
}

void TqmtTraderClient::ReplaceConnection() {
  std::lock_guard g(FReplaceThreadLock);
  if (FReplacing.exchange(true)) return;  // one replacement at a time
  if (FReplaceThread.joinable()) FReplaceThread.join();
  // Not on the reading thread that saw the notice: connecting blocks.
  FReplaceThread = std::thread([this] {
    try {
      DoReplaceConnection();
    } catch (const std::exception& e) {
      std::lock_guard g(FErrorLock);
      FLastConnectionError = std::string("replacing the connection: ") + e.what();
    }
    FReplacing = false;
  });
}

void TqmtTraderClient::DoReplaceConnection() {
  TqmtWebSocketClient* lOld;
  {
    std::lock_guard g(FWSClientLock);
    lOld = FWSClient.get();
  }
  if (!lOld || !lOld->Active()) return;  // nothing to replace: the watchdog's business
  // The new connection is the old one's twin: same address and settings.
  auto lNew = MakeWSClient();
  CopyConnectionSettings(*lOld, *lNew);
  lNew->Host = lOld->Host;
  lNew->Port = lOld->Port;
  lNew->TLS = lOld->TLS;
  lNew->Options = lOld->Options;
  lNew->OutgoingFramesPerSecond = lOld->OutgoingFramesPerSecond;
  FReplacement = lNew.get();
  DoAttachStream(*lNew);
  if (!lNew->Connect(10000)) {
    // No replacement: the old connection goes on until the server drops it, then the watchdog.
    FReplacement = nullptr;
    DoAttachStream(*lOld);
    return;
  }
  {
    std::lock_guard g(FWSClientLock);
    FReplaced = lOld;
    FRetiredWSClient = std::move(FWSClient);  // kept: a caller may still hold a reference to it
    FWSClient = std::move(lNew);
  }
  FReplacement = nullptr;
  FRetiredWSClient->WatchDog.Enabled = false;
  FRetiredWSClient->Disconnect(2000);
  FReplaced = nullptr;
}

TqmtWebSocketClient& TqmtTraderClient::GetWSClient() {
  std::lock_guard g(FWSClientLock);
  if (!FWSClient) FWSClient = MakeWSClient();
  return *FWSClient;
}

void TqmtTraderClient::Connect() {
  auto& lClient = GetWSClient();
  if (!lClient.Active()) lClient.Connect(10000);
}

void TqmtTraderClient::Disconnect() {
  TqmtWebSocketClient* lClient;
  {
    std::lock_guard g(FWSClientLock);
    lClient = FWSClient.get();
  }
  // Also when not active: a watchdog retrying a lost stream must stop too (and an attempt under way
  // must end) before anything of this client goes.
  if (lClient) lClient->Disconnect(10000);
}

void TqmtTraderClient::RecordConnectionError(const std::string& aText) {
  std::lock_guard g(FErrorLock);
  FLastConnectionError = aText;
}

std::string TqmtTraderClient::LastConnectionError() {
  std::lock_guard g(FErrorLock);
  return FLastConnectionError;
}

bool TqmtTraderClient::Connected() {
  std::lock_guard lGuard(FWSClientLock);
  auto c = FWSClient ? FWSClient->Connection() : nullptr;
  return c && c->Enabled();
}

namespace {

std::string ClockNow() { return TraderLocalTimeText("%H:%M:%S"); }

}  // namespace

void TqmtTraderClient::SetAccountFeed(TqmtTraderFeed aState, const std::string& aReason) {
  std::lock_guard g(FFeedLock);
  if (aState == TqmtTraderFeed::Live) {
    FAccountFeed = TqmtTraderFeedState{TqmtTraderFeed::Live, std::string(), std::string()};
    return;
  }
  if (FAccountFeed.Live() || FAccountFeed.Since.empty()) FAccountFeed.Since = ClockNow();
  FAccountFeed.State = aState;
  FAccountFeed.Reason = aReason;
}

TqmtTraderFeedState TqmtTraderClient::AccountState() {
  if (!HasAccount()) return TqmtTraderFeedState{TqmtTraderFeed::Live, std::string(), std::string()};
  std::lock_guard g(FFeedLock);
  return FAccountFeed;
}

std::vector<TqmtWebSocketClient*> TqmtTraderClient::MarketDataConnections() {
  std::lock_guard g(FWSClientLock);
  return {FWSClient.get()};
}

TqmtTraderFeedState TqmtTraderClient::MarketDataState() {
  TqmtTraderFeedState lState{TqmtTraderFeed::Live, std::string(), std::string()};
  // The market's own connections: a drop of the account's alone leaves prices live.
  bool lUp = true;
  for (TqmtWebSocketClient* w : MarketDataConnections()) {
    auto c = w ? w->Connection() : nullptr;
    lUp = lUp && c && c->Enabled();
  }
  if (!lUp) {
    lState.State = TqmtTraderFeed::NotLive;
    lState.Reason = "disconnected";
  } else if (!SubscribedSymbols().empty()) {
    // Subscribed streams speak every second or two; silence longer than that is a stall.
    std::uint64_t lSilent = 0;
    for (TqmtWebSocketClient* w : MarketDataConnections()) {
      auto c = w ? w->Connection() : nullptr;
      if (c && c->Enabled()) lSilent = std::max<std::uint64_t>(lSilent, GetTicks() - c->LastDataTicks());
    }
    if (lSilent >= static_cast<std::uint64_t>(MarketSilentMs.load())) {
      lState.State = TqmtTraderFeed::NotLive;
      lState.Reason = "no data for " + std::to_string(lSilent / 1000) + " s";
    }
  }
  std::lock_guard g(FFeedLock);
  if (lState.Live())
    FMarketSince.clear();
  else if (FMarketSince.empty())
    FMarketSince = ClockNow();
  lState.Since = FMarketSince;
  return lState;
}

void TqmtTraderClient::RegisterTraderClient() { gTraderClient.store(this); }

void TqmtTraderClient::GetSymbols() { throw EAbstractError(); }
void TqmtTraderClient::SubscribeTicker(const std::string&) { throw EAbstractError(); }
void TqmtTraderClient::UnSubscribeTicker(const std::string&) { throw EAbstractError(); }
void TqmtTraderClient::SubscribeBookDepth(const std::string&) { throw EAbstractError(); }
void TqmtTraderClient::UnSubscribeBookDepth(const std::string&) { throw EAbstractError(); }
void TqmtTraderClient::SubscribeTrades(const std::string&) { throw EAbstractError(); }
void TqmtTraderClient::UnSubscribeTrades(const std::string&) { throw EAbstractError(); }
void TqmtTraderClient::PlaceMarketOrder(TqmtTraderOrderSide, const std::string&, long double) { throw EAbstractError(); }
void TqmtTraderClient::PlaceLimitOrder(TqmtTraderOrderSide, const std::string&, long double, long double) {
  throw EAbstractError();
}
void TqmtTraderClient::PlaceStopOrder(TqmtTraderOrderSide, const std::string&, long double, long double) {
  throw EAbstractError();
}
void TqmtTraderClient::PlaceStopOrderLimit(TqmtTraderOrderSide, const std::string&, long double, long double,
                                           long double) {
  throw EAbstractError();
}
void TqmtTraderClient::CancelAllOpenOrders() { throw EAbstractError(); }
void TqmtTraderClient::CancelAllOpenOrders(const std::string&) { throw EAbstractError(); }

void TqmtTraderClient::DoClientConnect() {
  DoNotifyConnect();
  DoSubscribeAll();
}

void TqmtTraderClient::DoClientDisconnect() { DoNotifyDisconnect(); }

std::vector<std::string> TqmtTraderClient::WatchListSymbols() {
  // A cursor of its own, never the one the user interface may be moving.
  std::vector<std::string> lSymbols;
  auto lCursor = GetTraderDataTicker().CDSTicker().CloneCursor();
  lCursor->SetFiltered(false);
  const int lField = lCursor->FindFieldIndex("SYMBOL");
  for (lCursor->First(); !lCursor->Eof(); lCursor->Next()) lSymbols.push_back(lCursor->Fields(lField).AsString());
  return lSymbols;
}

void TqmtTraderClient::DoSubscribeAll() {
  // Collect first, then subscribe.
  const std::vector<std::string> lSymbols = SubscribedSymbols();
  for (const std::string& lSymbol : lSymbols) {
    SubscribeTicker(lSymbol);
    SubscribeBookDepth(lSymbol);
    SubscribeTrades(lSymbol);
  }
}

TqmtTraderBroker& TqmtTraderClient::GetBroker() {
  std::call_once(FBrokerOnce, [this] { FBroker = std::make_unique<TqmtTraderBroker>(); });
  return *FBroker;
}

void TqmtTraderClient::DoSymbol(const TqmtTraderSymbol& aSymbol) {
  GetBroker().Symbols().AddSymbol(aSymbol);
  GetTraderDataSymbols().AddSymbol(aSymbol);
}

void TqmtTraderClient::SetSymbolRules(const TqmtTraderSymbolRules& aRules) {
  std::lock_guard g(FRulesLock);
  FRules[aRules.Symbol] = aRules;
}

bool TqmtTraderClient::SymbolRules(const std::string& aSymbol, TqmtTraderSymbolRules& aRules) const {
  std::lock_guard g(FRulesLock);
  auto lIt = FRules.find(aSymbol);
  if (lIt == FRules.end()) return false;
  aRules = lIt->second;
  return true;
}

long double TqmtTraderClient::ReferencePrice(const std::string& aSymbol) const {
  std::lock_guard g(FRulesLock);
  auto lIt = FPrices.find(aSymbol);
  if (lIt == FPrices.end()) return 0;
  return lIt->second.Mark > 0 ? lIt->second.Mark : lIt->second.Last;
}

void TqmtTraderClient::SetMarkPrice(const std::string& aSymbol, long double aPrice) {
  if (!(aPrice > 0)) return;
  std::lock_guard g(FRulesLock);
  auto lIt = FPrices.find(aSymbol);
  if (lIt == FPrices.end()) lIt = FPrices.emplace(aSymbol, TPrices{}).first;
  lIt->second.Mark = aPrice;
}

TqmtTraderPreTradeResult TqmtTraderClient::CheckOrder(const TqmtTraderOrderRequest& aRequest) {
  TqmtTraderSymbolRules lRules;
  lRules.Symbol = aRequest.Symbol;
  SymbolRules(aRequest.Symbol, lRules);
  return TraderPreTradeCheck(aRequest, lRules, ReferencePrice(aRequest.Symbol));
}

std::string TqmtTraderClient::PreTrade(TqmtTraderOrderRequest& aRequest) {
  TqmtTraderPreTradeResult r = CheckOrder(aRequest);
  if (!r.Allowed) return r.Reason;
  aRequest = r.Order;
  return std::string();
}

void TqmtTraderClient::DoTicker(const TqmtTraderTicker& aTicker) {
  if (aTicker.Price() > 0) {
    // Kept for the checks before sending and relative prices (one short lock; the map grows by
    // symbol, not by message). A ticker's last price older than the last trade heard is not taken.
    std::lock_guard g(FRulesLock);
    auto lIt = FPrices.find(aTicker.Symbol());
    if (lIt == FPrices.end()) lIt = FPrices.emplace(aTicker.Symbol(), TPrices{}).first;
    TPrices& p = lIt->second;
    if (aTicker.Date() == 0 || aTicker.Date() >= p.LastTime) {
      p.Last = aTicker.Price();
      p.LastTime = aTicker.Date();
    }
    if (aTicker.Bid() > 0) p.Bid = aTicker.Bid();
    if (aTicker.Ask() > 0) p.Ask = aTicker.Ask();
  }
  GetBroker().Symbols().UpdateTicker(aTicker);
  GetTraderDataTicker().UpdateTicker(aTicker);
  DoNotifyTicker(aTicker);
}

void TqmtTraderClient::DoPosition(const TqmtTraderPosition& aPosition) {
  GetBroker().Symbols().UpdatePosition(aPosition);
  GetTraderDataPosition().UpdatePosition(aPosition);
  DoNotifyPosition(aPosition);
}

TqmtTraderClient::TWireName TqmtTraderClient::WireName(const TqmtTraderOrderRequest& r) const {
  TWireName n{TraderOrderTypeText(r.Type), TraderOrderHasLimit(r.Type) ? (r.TimeInForce.empty() ? "GTC" : r.TimeInForce) : ""};
  return n;
}

TqmtTraderClient::TQuote TqmtTraderClient::MarketQuote(const std::string& aSymbol) {
  TQuote q;
  {
    std::lock_guard g(FRulesLock);
    const auto lIt = FPrices.find(aSymbol);
    if (lIt != FPrices.end()) q = TQuote{lIt->second.Bid, lIt->second.Ask, lIt->second.Last};
  }
  long double lBid = 0, lAsk = 0;
  if (BookTop(aSymbol, lBid, lAsk)) q.Bid = lBid, q.Ask = lAsk;
  return q;
}

void TqmtTraderClient::DoBookDepth(const TqmtTraderBookDepth& aBookDepth) {
  // The book stream's best prices, newer than the ticker's when they come after it.
  const long double lBid = aBookDepth.Bids().GetPriceHigh(), lAsk = aBookDepth.Asks().GetPriceLow();
  if (lBid > 0 && lAsk > 0) {
    std::lock_guard g(FRulesLock);
    auto lIt = FPrices.find(aBookDepth.Symbol());
    if (lIt == FPrices.end()) lIt = FPrices.emplace(aBookDepth.Symbol(), TPrices{}).first;
    lIt->second.Bid = lBid;
    lIt->second.Ask = lAsk;
  }
  GetBroker().Symbols().UpdateBookDepth(aBookDepth);
  DoNotifyBookDepth(aBookDepth);
}

void TqmtTraderClient::DoTrade(const TqmtTraderTrade& aTrade) {
  if (aTrade.Price() > 0) {
    std::lock_guard g(FRulesLock);
    auto lIt = FPrices.find(aTrade.Symbol());
    if (lIt == FPrices.end()) lIt = FPrices.emplace(aTrade.Symbol(), TPrices{}).first;
    if (aTrade.Date() >= lIt->second.LastTime) {
      lIt->second.Last = aTrade.Price();
      lIt->second.LastTime = aTrade.Date();
    }
  }
  GetBroker().Symbols().UpdateTrade(aTrade);
  DoNotifyTrade(aTrade);
}

void TqmtTraderClient::DoOrder(const TqmtTraderOrder& aOrder) {
  // The table decides whether this is news: a state older than the one shown, or the same state
  // again (an event that the account's snapshot already held), reaches nobody.
  {
    // Orders come from the stream, the account worker and the command queue: one at a time.
    std::lock_guard g(FOrderLock);
    const bool lNews = GetTraderDataOrders().UpdateOrder(aOrder) || aOrder.Symbol().empty();
    if (lNews) {
      GetBroker().Symbols().UpdateOrder(aOrder);
      DoNotifyOrder(aOrder);
    }
  }
  // The exchange's word on an order settles it if its outcome was unknown.
  if (aOrder.OrderStatus() != "UNKNOWN") {
    std::shared_lock g(FCommandsViewLock);
    if (FCommandsView) FCommandsView->OrderReported(aOrder.Id(), aOrder.OrderStatus());
  }
}

TqmtTraderCommands& TqmtTraderClient::Commands() {
  std::lock_guard g(FCommandsLock);
  if (!FCommands) {
    FCommands = std::make_unique<TqmtTraderCommands>(
        static_cast<TqmtTraderCommands::Executor&>(*this),
        [this](const TqmtTraderCommandResult& aResult) {
          // How every command ended stays on record in the log, once (connecting and
          // disconnecting are told by whoever asked for them).
          if (!TraderConnectionTask(aResult)) GetTraderDataLog().Notice(aResult.Text());
          DoCommandResult(aResult);
          FCommandListeners.Notify(this, aResult);
        });
    std::unique_lock g2(FCommandsViewLock);
    FCommandsView = FCommands.get();
  }
  return *FCommands;
}

void TqmtTraderClient::StopCommands(bool aFinal) {
  if (aFinal) {
    // Kept, closed: a listener or a stream thread that submits now is refused at once, and never
    // starts a worker on objects being freed. Closed outside the locks: its listeners may submit.
    TqmtTraderCommands& lQueue = Commands();
    lQueue.Close();
    return;
  }
  std::unique_ptr<TqmtTraderCommands> lCommands;
  {
    std::lock_guard g(FCommandsLock);
    std::unique_lock g2(FCommandsViewLock);  // waits for a stream thread inside the queue
    FCommandsView = nullptr;
    lCommands.swap(FCommands);
  }
  lCommands.reset();  // joins the worker; queued commands are told "not sent"
}

namespace {

// A refusal, or an unknown outcome when the exception says so.
TqmtTraderExecution Failed(const std::exception& aError) {
  TqmtTraderExecution e;
  const auto* lTradeBar = dynamic_cast<const TqmtTradeBarException*>(&aError);
  e.Outcome = lTradeBar && lTradeBar->OutcomeUnknown() ? TqmtTraderOutcome::tocUnknown : TqmtTraderOutcome::tocRefused;
  e.Message = aError.what();
  return e;
}

}  // namespace

TqmtTraderExecution TqmtTraderClient::ExecuteOrder(const TqmtTraderOrderRequest& r) {
  try {
    switch (r.Type) {
      case TqmtTraderOrderType::totMarket: PlaceMarketOrder(r.Side, r.Symbol, r.Size); break;
      case TqmtTraderOrderType::totLimit: PlaceLimitOrder(r.Side, r.Symbol, r.Size, r.Price); break;
      case TqmtTraderOrderType::totStop: PlaceStopOrder(r.Side, r.Symbol, r.Size, r.StopPrice); break;
      case TqmtTraderOrderType::totStopLimit: PlaceStopOrderLimit(r.Side, r.Symbol, r.Size, r.StopPrice, r.Price); break;
      default: {
        TqmtTraderExecution e;
        e.Message = TraderOrderTypeText(r.Type) + " orders are not possible here";
        return e;
      }
    }
  } catch (const std::exception& x) {
    return Failed(x);
  }
  TqmtTraderExecution e;
  e.Outcome = TqmtTraderOutcome::tocAccepted;
  return e;
}

TqmtTraderExecution TqmtTraderClient::ExecuteCancel(const std::string&, const std::string&) {
  TqmtTraderExecution e;
  e.Message = "cancelling one order is not offered here";
  return e;
}

TqmtTraderExecution TqmtTraderClient::ExecuteCancelAll(const std::string& aSymbol) {
  try {
    CancelAllOpenOrders(aSymbol);
  } catch (const std::exception& x) {
    return Failed(x);
  }
  TqmtTraderExecution e;
  e.Outcome = TqmtTraderOutcome::tocAccepted;
  return e;
}

void TqmtTraderClient::ShowOrder(const TqmtTraderOrderRequest& aRequest, const std::string& aStatus) {
  TqmtTraderOrder lOrder;
  lOrder.SetDateTime(NowLocal());
  lOrder.SetId(aRequest.ClientOrderId);
  lOrder.SetSymbol(aRequest.Symbol);
  lOrder.SetOrderSide(TraderSideText(aRequest.Side));
  lOrder.SetOrderType(TraderOrderTypeText(aRequest.Type));
  lOrder.SetPrice(TraderOrderHasLimit(aRequest.Type) ? aRequest.Price : 0);
  lOrder.SetStopPrice(TraderOrderHasTrigger(aRequest.Type) ? aRequest.StopPrice : 0);
  lOrder.SetCallbackRate(aRequest.CallbackRate);
  lOrder.SetReduceOnly(aRequest.ReduceOnly);
  lOrder.SetSize(aRequest.Size);
  lOrder.SetOrderStatus(aStatus);
  std::lock_guard g(FOrderLock);
  GetBroker().Symbols().UpdateOrder(lOrder);
  GetTraderDataOrders().UpdateOrder(lOrder);
  DoNotifyOrder(lOrder);
}

void TqmtTraderClient::DoBalance(const TqmtTraderBalance& aBalance) {
  GetTraderDataBalance().UpdateBalance(aBalance);
  DoNotifyBalance(aBalance);
}
