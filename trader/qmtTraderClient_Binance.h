// The trader client for the exchange: the reading half maps every stream message to a record and
// hands it to the fan-out; the commanding half (Initialize, subscriptions, orders) drives the
// exchange's stream wrapper and REST clients. Which wrapper exists decides the market: spot
// (Client) is preferred, else futures (Client_Futures), else every command does nothing.
//
// The account's state is read whole (open orders plain and conditional, balances, positions) after
// every (re)connection or (re)subscription of its data, and the tables brought to it: orders that
// ended meanwhile are looked up and move to the history with their final state. Writers of a
// balance or position compare the exchange's update times, so a stream event and a snapshot that
// cross apply in the exchange's order and never twice. Positions are valued live from the mark
// price stream of each symbol held.
//
// Threads: DoClientMessage and every mapping run on the stream's reading thread (one document
// reused for all messages); orders, cancels and look-ups run on the command queue's worker (the
// REST clients of REST_API() are the worker's once signed in); snapshots, position and balance
// refreshes and the user-data retries run on the account worker (REST clients of its own, short
// time-outs); Initialize runs on the thread that signs in (the sign-in dialog's, or the program's
// at start-up), before anything is queued, and stops the account worker before it changes the market.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qmtJSON.h"
#include "qmtTraderAccountWorker.h"
#include "qmtTraderBookKeeper.h"
#include "qmtTraderBrackets.h"
#include "qmtTraderHistory.h"
#include "qmtTraderListeners.h"
#include "qmtTraderClient.h"
#include "qmtTraderData_Orders.h"
#include "qmtWebSocket_API_Binance.h"

// A symbol's trading rules from its entry in the exchange's symbol list (exchangeInfo).
TqmtTraderSymbolRules BinanceSymbolRules(const TqmtObjectJSON& aSymbol, bool aFutures);
// An order as a REST or WebSocket-API answer tells it: plain (clientOrderId, status, ...) or
// conditional (clientAlgoId, algoStatus, ...).
TqmtTraderOrder BinanceOrderOf(const TqmtObjectJSON& aAnswer);
TqmtTraderOrder BinanceOrderOf(const TqmtJSON& aAnswer);

class TqmtTraderClient_Binance : public TqmtTraderClient {
public:
  ~TqmtTraderClient_Binance() override;

  // The wrappers, made on first access with their REST failures bound to DoBinanceHTTPException.
  TqmtWSAPI_Binance& Client();
  TqmtWSAPI_Binance_Futures& Client_Futures();
  bool HasClient() const { return FClient != nullptr; }
  bool Connected() override { return HasExtraStreams() ? FAllUp.load() : TqmtTraderClient::Connected(); }
  bool HasClientFutures() const { return FClient_Futures != nullptr; }
  // The symbol of a market stream name ("btcusdt@ticker" -> "BTCUSDT"); empty for other names.
  static std::string StreamSymbol(std::string_view aStream);
  // The stored tables' market of a sign-in (see SetTraderDataMarket): "" spot, "USDM", "COINM".
  static std::string DataMarket(bool aFutures, int aFuturesContracts);

  // Configures the market's wrapper, loads the spot symbols, connects (up to 10000 ms).
  // aFuturesContracts 1 is coin-margined, any other value USDT-margined. USDT-margined streams are
  // routed: the stream connection (GetWSClient) takes /market, and two more take /public (books)
  // and /private (user data, with a key); connected means all of them are.
  bool Initialize(const std::string& aApiKey, const std::string& aApiSecret, bool aFutures, int aFuturesContracts,
                  bool aTestNet);
  // Connects every stream connection the market needs, each waiting up to aTimeout ms; true when all are open.
  bool ConnectStreams(int aTimeout);
  // Why the last sign-in or connection failed, naming the connection and its address: "cannot
  // connect to the account's WebSocket API at host:port: Host not found"; a refused key as the
  // exchange said it.
  std::string SignInFailure();
  void Connect() override { ConnectStreams(10000); }
  // Disconnects every stream connection (the watchdogs stop).
  void Disconnect() override;
  // The stream connections of the USDT-margined routes other than /market (none elsewhere).
  TqmtWebSocketClient* PublicWSClient() const { return FPublic.WS.get(); }
  TqmtWebSocketClient* PrivateWSClient() const { return FPrivate.WS.get(); }
  // Spot with a key: the WebSocket-API connection that carries the account's user data (and orders).
  TqmtWebSocketClient* UserWSClient() const { return FUser.WS.get(); }
  TqmtWSAPI_Binance_UserData* UserData() const { return FUser.API.get(); }
  // USDT-margined with a key: the WebSocket-API connection that carries orders.
  TqmtWebSocketClient* OrdersWSClient() const { return FOrders.WS.get(); }
  TqmtWSAPI_Binance_Requests* OrdersAPI() const { return FOrders.API.get(); }
  // The WebSocket API that orders go over now (nullptr: none is open, orders go over REST).
  TqmtWSAPI_Binance_Requests* OrderChannel() const;
  // recvWindow of every signed request (ms): an order held up longer than this in a stalled
  // connection is refused by the exchange instead of executed late. Set before Initialize.
  int RecvWindowMs = 3000;
  // How long an order request waits for its answer on the WebSocket API (ms), and any REST
  // request for its whole exchange.
  int OrderTimeoutMs = 5000;
  int RequestTimeoutMs = 10000;
  // The REST host's kept connection is used at least this often (ms; a ping, weight 1, when idle),
  // so that a connection the server closed is opened again in the background, not by an order.
  std::atomic<int> KeepWarmMs{15000};
  // The receive window and time-outs of this client's requests into a REST client.
  void ConfigureRequests(TqmtHTTP_API_Binance& aREST) const;
  bool Routed() const;

  void GetSymbols() override;
  void SubscribeTicker(const std::string& aSymbol) override;
  void UnSubscribeTicker(const std::string& aSymbol) override;
  void SubscribeBookDepth(const std::string& aSymbol) override;
  void UnSubscribeBookDepth(const std::string& aSymbol) override;
  void SubscribeTrades(const std::string& aSymbol) override;
  void UnSubscribeTrades(const std::string& aSymbol) override;
  void PlaceMarketOrder(TqmtTraderOrderSide aSide, const std::string& aSymbol, long double aSize) override;
  void PlaceLimitOrder(TqmtTraderOrderSide aSide, const std::string& aSymbol, long double aSize,
                       long double aLimitPrice) override;
  void PlaceStopOrder(TqmtTraderOrderSide aSide, const std::string& aSymbol, long double aSize,
                      long double aStopPrice) override;
  void PlaceStopOrderLimit(TqmtTraderOrderSide aSide, const std::string& aSymbol, long double aSize,
                           long double aStopPrice, long double aLimitPrice) override;
  void CancelAllOpenOrders() override {}
  void CancelAllOpenOrders(const std::string& aSymbol) override;
  // The whole watch list in a few SUBSCRIBE messages (ticker, book and trades of each symbol, in
  // table order, up to kStreamsPerSubscribe streams a message), so that a reconnection has it
  // back within a second or two whatever the exchange's message limit.
  void DoSubscribeAll() override;
  static constexpr std::size_t kStreamsPerSubscribe = 60;

  // The dispatcher: logs, parses, and maps by the event name.
  void DoClientMessage(std::string_view aText) override;
  // Exchange information into symbols (broker and symbols table).
  void ReadSymbols(const std::string& aText);
  // The trading rules alone from a symbol list (no symbol records): the checks before sending.
  void ReadSymbolRules(const std::string& aText);

  // Asks the exchange for one symbol's position and fans it out, on the caller's thread (the
  // account worker's; a stream event asks the worker for it). A failed or malformed answer is logged.
  void UpdateSymbolPosition(const std::string& aSymbol);

  // ---- position tools (futures): each goes through the command queue; its result comes to the
  // command listeners. 0 with aWhy when there is nothing to send.
  // The whole position closed (a reduce-only market order), or reversed (a market order for twice
  // the amount, the other way).
  std::uint64_t SubmitClosePosition(const std::string& aSymbol, bool aReverse, std::string& aWhy);
  // The symbol's leverage, and its margin mode (isolated or cross); the position is read again after.
  std::uint64_t SubmitLeverage(const std::string& aSymbol, int aLeverage, std::string& aWhy);
  std::uint64_t SubmitMarginType(const std::string& aSymbol, bool aIsolated, std::string& aWhy);
  // The amount of the symbol's position as last known (0: none).
  long double PositionAmount(const std::string& aSymbol);

  // ---- brackets: an order with an attached take-profit and stop-loss (either may be 0).
  // Spot: the exchange keeps them itself, as an order list (an OTOCO: the limit entry, and an OCO
  // pair released when it fills; see SubmitProtection for what is already held).
  // Futures: kept by the bracket book in a file under the data folder (see TqmtTraderBrackets),
  // written before the entry is sent; each fill of the entry is protected at once by reduce-only
  // legs the other way (a take-profit market and a stop market on their triggers), grown to what
  // has filled; a leg that fires cancels the other; a flat position cancels them all; a leg the
  // exchange refuses or drops raises a protection alarm. After every snapshot of the account each
  // kept bracket is brought to the exchange's state (an entry that filled while the program was
  // away gets its legs then). Followed from the order events and the snapshots alike, on whichever
  // thread brings them; the orders go through the command queue.
  std::uint64_t SubmitBracketOrder(TqmtTraderOrderRequest& aRequest, long double aTakeProfit, long double aStopLoss,
                                   std::string& aWhy);
  // Why such a bracket cannot be ("" when it can), whatever the market; aSpot adds the order lists'
  // rules (a limit entry, the legs on their sides of the last price, the symbol's flags).
  static std::string BracketProblem(const TqmtTraderOrderRequest& aRequest, long double aTakeProfit, long double aStopLoss);
  std::string SpotBracketProblem(const TqmtTraderOrderRequest& aRequest, long double aTakeProfit, long double aStopLoss);
  // Spot: a take-profit and a stop-loss for aSize already held (sold at them, or bought back for
  // aSide BUY): an OCO list, or one plain order when only one is given.
  std::uint64_t SubmitProtection(const std::string& aSymbol, TqmtTraderOrderSide aSide, long double aSize,
                                 long double aTakeProfit, long double aStopLoss, std::string& aWhy);
  // Entry client order ids of the futures brackets kept.
  std::vector<std::string> Brackets();
  TqmtTraderBrackets& BracketBook() { return FBracketBook; }
  // The brackets file of a futures account in the data folder ("" when there is no data folder):
  // one per market, network and key, so another account's brackets are never taken up.
  static std::string BracketsFileName(bool aFutures, int aFuturesContracts, bool aTestNet, const std::string& aApiKey);
  // Spot: cancels the whole order list a leg belongs to (cancelling one leg would do the same; this
  // says so in the log).
  std::uint64_t SubmitCancelList(const std::string& aSymbol, const std::string& aListId);
  std::vector<TqmtTraderProtectionAlarm> ProtectionAlarms() override;
  void DismissProtectionAlarm(const std::string& aKey) override;

  // ---- full order books (the price ladder): kept for the symbols held, from the diff-depth stream
  // and REST snapshots (spot 1000 levels, weight 50; futures 1000, weight 20), at most 1200 weight a
  // minute of snapshots. From the user interface's thread.
  std::unique_ptr<TqmtTraderBookKeeper::THold> HoldOrderBook(const std::string& aSymbol) { return FBooks.Hold(aSymbol); }
  TqmtTraderBookKeeper& OrderBooks() { return FBooks; }
  // The snapshots' budget of request weight a minute; set before Initialize.
  int BookWeightPerMinute = 1200;

  // ---- charts: history and candles
  // Klines over REST, off the caller's thread (see TqmtTraderHistory), at most 1200 weight a minute.
  TqmtTraderHistory& History() { return FHistory; }
  int HistoryWeightPerMinute = 1200;  // set before Initialize
  // A symbol's kline stream of one interval ("1m") for a chart, subscribed while held (on the
  // first hold, given up with the last) and again after every reconnection. From the user
  // interface's thread; the hold outliving the client does nothing.
  class TKlineHold {
  public:
    ~TKlineHold();
    TKlineHold(const TKlineHold&) = delete;
    TKlineHold& operator=(const TKlineHold&) = delete;
    const std::string& Stream() const { return FStream; }

  private:
    friend class TqmtTraderClient_Binance;
    TKlineHold(std::weak_ptr<int> aAlive, TqmtTraderClient_Binance* aClient, std::string aStream)
        : FAlive(std::move(aAlive)), FClient(aClient), FStream(std::move(aStream)) {}
    std::weak_ptr<int> FAlive;
    TqmtTraderClient_Binance* FClient;
    std::string FStream;
  };
  std::unique_ptr<TKlineHold> HoldKlines(const std::string& aSymbol, const std::string& aInterval);
  // The kline events of the held streams, on the stream thread: symbol, interval, the kline.
  using TKlineEvent = TqmtMethod<void(TObject* Sender, const std::string& aSymbol, const std::string& aInterval, const TqmtKline& aKline)>;
  [[nodiscard]] TqmtRegistration ListenKline(const TKlineEvent& e) { return FKlineListeners.Listen(e); }

  // ---- the account's state
  // Reads the whole account now, on the caller's thread, and brings the tables to it; raises what
  // the exchange refused. The account worker runs it after every (re)connection of the account's data.
  void ReadAccountSnapshot();
  // Asks the account worker for a snapshot (one, however often asked while it waits).
  void RequestAccountSnapshot();
  // Snapshots applied since the client was made, and how long the last one took (ms).
  std::uint64_t AccountSnapshots() const { return FSnapshots.load(); }
  std::uint64_t LastSnapshotMs() const { return FLastSnapshotMs.load(); }
  // Why the account's data is not flowing now ("" when it is, or without a key): a refused
  // subscription or a failed snapshot, in the exchange's words.
  std::string AccountProblem() override;
  bool HasAccount() const override { return FHasAccount.load(); }
  // Per margin asset; spot: the available quote assets.
  std::vector<TqmtTraderAccountTotal> AccountTotals() override;
  // "Spot", "USDⓈ-M futures", "COIN-M futures", with ", test network".
  std::string MarketName() const override;
  bool FuturesMarket() const override { return FClient_Futures != nullptr; }
  // Whether this sign-in's market has had its symbol list read (futures read it when first asked).
  bool SymbolListKnown() const override { return FSymbolsRead; }
  // How long a user-data retry waits after a refusal, at first (ms; doubled up to 30 s).
  std::atomic<int> AccountRetryMs{1000};
  // How long an account read waits for its answer at first (ms); it then follows the exchange's
  // answer times (doubled after a time-out up to 30 s, twice the last snapshot's time after a success).
  std::atomic<int> AccountReadTimeoutMs{5000};

protected:
  virtual void DoReadTicker(TqmtJSON& aJSON);
  virtual void DoReadAccount(TqmtJSON& aJSON);
  // aSymbol: the book's symbol when the message itself names none (a partial-book snapshot).
  virtual void DoReadBookDepth(TqmtJSON& aJSON, std::string_view aBidsKey, std::string_view aAsksKey,
                               const std::string& aSymbol = {});
  virtual void DoReadTrade(TqmtJSON& aJSON);
  // A kline event (the event's own text: decoded apart, the stream's document is in use).
  virtual void DoReadKline(std::string_view aText);
  virtual void DoReadOrder(TqmtJSON& aJSON);
  virtual void DoReadAlgoOrder(TqmtJSON& aJSON);
  virtual void DoReadMarkPrice(TqmtJSON& aJSON);
  virtual void DoReadMiniTicker(TqmtJSON& aJSON);
  void DoAttachStream(TqmtWebSocketClient& aClient) override;
  void OnServerShutdown();
  void DoClientConnect() override;
  void DoClientDisconnect() override;
  // Raises TqmtTradeBarException with E's message, marked "outcome unknown" when the request may
  // have been carried out: no answer after it was sent (closed, reset, timed out), HTTP 408 or any
  // 5xx, or an answer of -1006 or -1007.
  virtual void DoBinanceHTTPException(TObject* Sender, const std::exception& E);

  // ---- the command queue's executor (its worker thread)
  // Orders go over the market's WebSocket API where it is open (spot on the user-data connection,
  // USDT-margined on a connection of their own), else over REST on a kept connection.
  TqmtTraderExecution ExecuteOrder(const TqmtTraderOrderRequest& aRequest) override;
  TqmtTraderExecution ExecuteCancel(const std::string& aSymbol, const std::string& aClientOrderId) override;
  TqmtTraderExecution ExecuteCancelAll(const std::string& aSymbol) override;
  TqmtTraderExecution ExecuteModify(const TqmtTraderOrderRequest& aRequest) override;
  std::string LookUp(const std::string& aSymbol, const std::string& aClientOrderId, bool aAlgo) override;
  std::vector<TqmtWebSocketClient*> MarketDataConnections() override;
  TWireName WireName(const TqmtTraderOrderRequest& aRequest) const override;
  bool BookTop(const std::string& aSymbol, long double& aBid, long double& aAsk) override { return FBooks.Top(aSymbol, aBid, aAsk); }

  // The common checks, then a spot order list's own (see SpotBracketProblem), its triggers rounded to the tick.
  std::string PreTrade(TqmtTraderOrderRequest& aRequest) override;

private:
  TqmtTraderExecution SendOrder(const TqmtTraderOrderRequest& aRequest);
  // Spot: an order list (OTOCO, OTO or OCO, see TqmtTraderOrderRequest) over the WebSocket API, else REST.
  TqmtTraderExecution SendOrderList(const TqmtTraderOrderRequest& aRequest);
  std::uint64_t SubmitSpotBracket(TqmtTraderOrderRequest& aRequest, long double aTakeProfit, long double aStopLoss, std::string& aWhy);
  TqmtTraderExecution SendModify(const TqmtTraderOrderRequest& aRequest);
  // An accepted order's answer into the tables, stamped with the exchange's time (an answer that
  // carries no state or time, an acknowledgement, is left to the stream).
  void ShowAnswer(const TqmtTraderExecution& aExecution);
  std::unique_ptr<TqmtWSAPI_Binance> FClient;
  std::unique_ptr<TqmtWSAPI_Binance_Futures> FClient_Futures;
  std::unique_ptr<TqmtHTTP_API_Binance_Futures_Rest> FPositionREST;  // the account worker's
  // ---- the account's state (FAccountLock: positions, balances' times, totals, mark streams)
  std::unique_ptr<TqmtTraderAccountWorker> FAccount;
  // Held shared by every request for the whole of it, unique while the worker is swapped out: a
  // stopping worker is never destroyed under a stream thread that is handing it a job.
  std::shared_mutex FAccountWorkerLock;
  bool FAccountStopped = false;  // under FAccountWorkerLock: requests are dropped (a stop, the end)
  // Hands the worker a job (see TqmtTraderAccountWorker::Schedule); the worker is made on first use.
  void PostAccountJob(const std::string& aKey, int aDelayMs, std::function<void()> aWork);
  // The futures' trading rules read on the account worker aDelayMs from now (again after a failure).
  void ReadRulesLater(int aDelayMs);
  // Joins the worker; with aRestart later requests make a new one, else they are dropped.
  void StopAccountWorker(bool aRestart);
  std::unique_ptr<TqmtHTTP_API_Binance_Rest> FAccountSpot;              // the account worker's
  // Look-ups of orders of unknown outcome run on the command queue's look-up thread and on its
  // worker (an order's last ask): REST clients of their own, one at a time (FLookUpLock), never
  // the worker's REST_API().
  std::mutex FLookUpLock;
  std::unique_ptr<TqmtHTTP_API_Binance_Rest> FLookUpSpot;
  std::unique_ptr<TqmtHTTP_API_Binance_Futures_Rest> FLookUpFutures;
  std::unique_ptr<TqmtHTTP_API_Binance_Futures_Rest> FAccountFutures;   // the account worker's
  void MakeAccountREST();
  std::recursive_mutex FAccountLock;
  void DoOrder(const TqmtTraderOrder& aOrder) override;
  void DoCommandResult(const TqmtTraderCommandResult& aResult) override;
  TqmtTraderBrackets FBracketBook;
  // The book's work for the streams' events runs here, in their order: its file is written (and
  // synced) before the legs leave, and no stream thread waits for that. Stopped in the destructor
  // once the streams are, before the command queue closes.
  TqmtTraderAccountWorker FBracketWorker;
  std::atomic<std::uint64_t> FBracketJobs{0};
  void PostBracketJob(std::function<void()> aWork);
  // The book's decisions carried out: legs and cancels to the command queue, notes to the log,
  // alarms to the listeners. Never under a lock of the book or of the account.
  void CarryOut(TqmtBracketActions aActions);
  // Each kept bracket brought to the exchange's state (the account worker's, after a snapshot);
  // aSignIn: the first after signing in, which also cancels reduce-only conditional orders left
  // for flat positions (aOpenConditional: the open conditional orders the snapshot read).
  void TakeUpBrackets(std::uint64_t aEpoch, bool aSignIn, const std::vector<TqmtTraderOrder>& aOpenConditional);
  std::atomic<bool> FBracketsTakenUp{false};  // since the sign-in
  std::atomic<bool> FSymbolsRead{false};      // since the sign-in
  struct TPositionState {
    long double Amount = 0, Entry = 0, Mark = 0;
    long double Liquidation = 0, Leverage = 0;  // as REST last said (the events do not)
    std::string MarginType;
    std::int64_t Time = 0;
  };
  // The record a listener gets for a position's state (under FAccountLock).
  TqmtTraderPosition PositionRecord(const std::string& aSymbol, const TPositionState& aPosition) const;
  // A REST position record's liquidation price, leverage and margin type kept for aSymbol.
  void TakePositionDetails(const std::string& aSymbol, const TqmtObjectJSON& aRecord);
  std::map<std::string, TPositionState, std::less<>> FPositions;
  std::map<std::string, std::int64_t> FBalanceTimes;
  std::map<std::string, long double> FAvailable;
  std::set<std::string> FMarkStreams;
  // Spot: the last price of each asset held (in USDT) and the streams that bring it.
  std::map<std::string, long double, std::less<>> FSpotPrices;
  std::set<std::string> FValueStreams;
  std::set<std::string> FValueChecked;  // assets held that were looked at for a price stream
  std::map<std::string, long double> FLastChanges;
  long double SpotValueOf(const std::string& aAsset, long double aWallet) const;
  // Subscribes the price of every asset held that has a USDT market (after a snapshot or a new asset).
  void UpdateValueStreams();
  std::map<std::string, long double> FContractSizes;
  std::string FAccountProblem;
  // ---- whether the account shown is the exchange's (see AccountState)
  // Counts the account stream's drops: a snapshot begun before one is dropped, never applied after it.
  std::atomic<std::uint64_t> FAccountEpoch{0};
  // The account stream went down (or its subscription was refused): not live from now, aWhy.
  void AccountDown(const std::string& aWhy);
  // Whether the connection that brings the account's events is up (and subscribed) now.
  bool AccountStreamUp();
  bool MainCarriesAccount() const;
  // Raises when the account stream dropped since aEpoch: what was read is from before it.
  void KeepSnapshot(std::uint64_t aEpoch) const;
  // The account worker's: a read's time-out, which follows the exchange's answer times (a slow
  // exchange is waited for: doubled after a time-out, up to 30 s; twice the last snapshot after a success).
  int FAccountReadTimeoutMs = 0;  // 0: AccountReadTimeoutMs
  // When the account stream last went down while live (wall clock, ms; 0: no outage to read back).
  std::atomic<std::int64_t> FAccountDownAtMs{0};
  // ---- fills read back after an outage (the account worker's, under FAccountLock)
  std::map<std::string, std::int64_t> FLastTradeIds;   // symbol -> the highest trade id held
  std::map<std::string, std::string> FClientOrderIds;  // "SYMBOL:orderId" -> client order id
  // An order as REST tells it ({"symbol", "orderId", ...}): its exchange id kept for its trades.
  template <typename TNode>
  void RememberOrderId(const TNode& aOrder, const std::string& aClientOrderId) {
    const TqmtObjectJSON *lSymbol = aOrder.Find("symbol"), *lId = aOrder.Find("orderId");
    if (lSymbol && lId) RememberOrderId(std::string(lSymbol->ValueView()), lId->ValueView(), aClientOrderId);
  }
  void RememberOrderId(const std::string& aSymbol, std::string_view aOrderId, const std::string& aClientOrderId);
  void NoteTradeId(const std::string& aSymbol, std::int64_t aTradeId);
  // The trades since the last one held of every symbol in aSymbols, into the fills table once each.
  void ReadBackTrades(const std::set<std::string>& aSymbols, std::uint64_t aEpoch);
  int FRetryMs = 0;      // the next snapshot retry's wait (0: the first)
  int FUserRetryMs = 0;  // the next user-data retry's wait (0: the first)
  std::atomic<std::uint64_t> FSnapshots{0}, FLastSnapshotMs{0};
  std::atomic<bool> FHasAccount{false};
  std::atomic<bool> FTestNet{false};
  // A balance or position as the exchange gave it at aTime (ms; 0 unknown): dropped when older
  // than what is shown; aAvailable < 0 keeps the known available balance.
  void ApplyBalance(const std::string& aAsset, long double aWallet, long double aCross, long double aChange,
                    std::int64_t aTime, long double aAvailable, const std::string& aRaw);
  void ApplyPosition(const std::string& aSymbol, long double aAmount, long double aEntry, long double aMark,
                     std::int64_t aTime, const std::string& aRaw);
  long double UnrealizedOf(const std::string& aSymbol, const TPositionState& aPosition) const;
  std::string MarginAsset(const std::string& aSymbol) const;
  void SetAccountProblem(const std::string& aText);
  void RetryUserData();
  void RefreshBalances();
  void ReadSpotSnapshot(std::uint64_t aEpoch);
  void ReadFuturesSnapshot(std::uint64_t aEpoch);
  // The table's open orders that the exchange no longer lists: looked up, moved to their final state.
  void ReconcileOrders(const std::set<std::string>& aOpen, std::uint64_t aEpoch);
  // The symbols whose trades an outage may hide: open orders held, fills held, positions.
  std::set<std::string> TouchedSymbols();
  TqmtTraderOrder LookUpFinal(const TqmtTraderData_Orders::TOpen& aOrder);
  // A routed stream connection of its own: made by Initialize on the user interface's thread,
  // destroyed after it is disconnected; its events come on its own reading thread.
  struct TRoute {
    std::unique_ptr<TqmtWebSocketClient> WS;
    std::unique_ptr<TqmtWSAPI_Binance_Futures> API;
  };
  TRoute FPublic, FPrivate;
  struct TUserRoute {
    std::unique_ptr<TqmtWebSocketClient> WS;
    std::unique_ptr<TqmtWSAPI_Binance_UserData> API;
  };
  TUserRoute FUser;
  TqmtHTTP_API_Binance_Rest FUserClock;  // the user-data thread's own REST client, for the server's clock
  std::map<std::string, std::pair<long double, long double>> FSpotBalances;  // asset -> wallet, free (user-data thread)
  void MakeUserRoute();
  void ConfigureTwin(TqmtWebSocketClient& aClient);
  bool HasExtraStreams() const { return FPublic.WS || FUser.WS; }
  // Spot account events, from the WebSocket API's wrapper (a member) or a listen-key stream (the
  // document itself): aEvent is either.
  template <typename TNode>
  void DoReadSpotOrder(const TNode& aEvent, const std::string& aRaw);
  // The fill an order event with execution type TRADE carries (last price and quantity, fee, and
  // on futures the realised profit) into the fills table.
  template <typename TNode>
  void ReadFill(const TqmtTraderOrder& aOrder, const TNode& aEvent, const TqmtObjectJSON* aTradeId);
  template <typename TNode>
  void DoReadSpotAccount(const TNode& aEvent, const std::string& aRaw);
  template <typename TNode>
  void DoReadSpotBalanceUpdate(const TNode& aEvent, const std::string& aRaw);
  std::atomic<bool> FAllUp{false};
  std::mutex FFailedLock;
  std::string FFailedConnection;  // "the account's WebSocket API at host:port", "" when none failed
  void RecordFailedConnection(const char* aWhat, const TqmtWebSocketClient& aClient);
  void MakeRoute(TRoute& aRoute, TqmtWSBinanceFuturesRoute aWhich);
  void DropRoutes();
  // Tells the listeners when all needed connections came up, or one of them went down.
  void UpdateRouteState();
  // The watch list's streams of one route (all of them when aRoute is bfrNone) in a few SUBSCRIBEs.
  void SubscribeWatchList(TqmtWS_API_Binance_Base& aApi, TqmtWSBinanceFuturesRoute aRoute);
  struct TOrdersRoute {
    std::unique_ptr<TqmtWebSocketClient> WS;
    std::unique_ptr<TqmtWSAPI_Binance_Requests> API;
  };
  TOrdersRoute FOrders;
  // The keeper of the REST connection: a thread of its own with a REST client of its own (the
  // connection pool is shared), started by ConnectStreams and stopped by Disconnect.
  std::mutex FKeeperLock;
  std::condition_variable FKeeperWake;
  bool FKeeperStop = false;
  std::thread FKeeper;
  std::mutex FKeeperJoinLock;  // held across a start or a stop (the join), never by the keeper itself
  void StartKeeper();
  void StopKeeper();
  void StopKeeperLocked();  // under FKeeperJoinLock
  TqmtHTTP_API_Binance_Futures_Rest FOrdersClock;  // the orders connection's clock (the REST client's measure)
  void MakeOrdersRoute();
  // The full books; declared after the wrappers, so it ends (its worker stopped) before they do.
  TqmtTraderBookKeeper FBooks;
  TqmtTraderHistory FHistory;
  void ConfigureHistory();
  std::mutex FKlineLock;
  std::map<std::string, int> FKlineStreams;  // held kline streams and their holders
  std::shared_ptr<int> FKlineAlive = std::make_shared<int>(0);
  TqmtListenerList<TKlineEvent> FKlineListeners;
  void SubscribeStream(const std::string& aStream, bool aSubscribe);
  void ConfigureBooks();
  std::shared_ptr<TqmtHTTP_API_Binance_Rest_Base> MakeWorkerREST() const;
  void SubscribeOrderBook(const std::string& aSymbol, bool aSubscribe);
  // One request on the WebSocket API, its answer judged: accepted, refused or unknown.
  TqmtTraderExecution OverWebSocket(TqmtWSAPI_Binance_Requests& aApi, const std::string& aMethod,
                                    std::vector<TqmtWSAPIParam> aParams, bool aAlgo);
  // The same over REST: aSend makes the request and returns the answer.
  TqmtTraderExecution OverREST(const std::function<std::string()>& aSend, bool aAlgo);
};

// The exchange's refusal in words: {"code":-2015,"msg":"Invalid API-key ..."} (alone or inside a
// longer text) -> "-2015 Invalid API-key ..."; any other text as it is.
std::string BinanceRefusalWords(const std::string& aText);

// The process-wide Binance trader client: made (and registered as the trader client) on the first call.
TqmtTraderClient_Binance& GetTraderClientBinance();
// Destroys it (program exit): disconnects first.
void FreeTraderClientBinance();
