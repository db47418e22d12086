/*
 * Exercises the base trader client: registering and removing listeners per event kind, writing
 * each record to its table and then calling every listener, subscribing the watch list on connect,
 * the process-wide client pointer, and picking a market quote. Listener appends to one shared log
 * string, so each test asserts which handlers ran, and in what order, by comparing a single
 * string. RecordingClient captures subscription calls instead of sending them, and QuoteClient
 * supplies a full-book top through BookTop.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "qmtTraderClient.h"
#include "qmtTraderData_Balance.h"
#include "qmtTraderData_Ticker.h"
#include "trader_fixture.h"

namespace {

class TraderClient : public qmt_test::TraderDataTest {};

// Each handler appends "name:…" to the shared log, so one string shows which listeners ran and in
// what order.
struct Listener : TObject {
  explicit Listener(std::string aName, std::string* aLog) : FName(std::move(aName)), FLog(aLog) {}
  void OnTicker(TObject*, const TqmtTraderTicker& aTicker) {
    *FLog += FName + ":" + aTicker.Symbol() + " ";
    // The table has the row before any listener runs.
    FSawRow = GetTraderDataTicker().CDSTicker().CloneCursor()->FindKey(aTicker.Symbol());
  }
  // Raises from inside the fan-out, to show that later listeners still run.
  void OnThrow(TObject*, const TqmtTraderTicker&) { throw std::runtime_error("listener failed"); }
  void OnBook(TObject*, const TqmtTraderBookDepth& aDepth) { *FLog += FName + ":book:" + aDepth.Symbol() + " "; }
  void OnTrade(TObject*, const TqmtTraderTrade& aTrade) { *FLog += FName + ":trade:" + aTrade.Symbol() + " "; }
  void OnBalance(TObject*, const TqmtTraderBalance& aBalance) { *FLog += FName + ":balance:" + aBalance.Symbol() + " "; }
  void OnConnect(TObject* aSender) { *FLog += FName + ":connect "; }
  std::string FName;
  std::string* FLog;
  bool FSawRow = false;
};

// Records the subscriptions that the exchange's part would send.
class RecordingClient : public TqmtTraderClient {
public:
  void SubscribeTicker(const std::string& aSymbol) override { FCalls += "ticker:" + aSymbol + " "; }
  void SubscribeBookDepth(const std::string& aSymbol) override { FCalls += "book:" + aSymbol + " "; }
  void SubscribeTrades(const std::string& aSymbol) override { FCalls += "trades:" + aSymbol + " "; }
  std::string FCalls;
};

// Builds a minimal ticker for the given symbol with a price of 1.
TqmtTraderTicker Ticker(const std::string& aSymbol) {
  TqmtTraderTicker lTicker;
  lTicker.SetSymbol(aSymbol);
  lTicker.SetPrice(1);
  return lTicker;
}

}  // namespace

TEST_F(TraderClient, ListenerRegistrationAndFanOut) {
  std::string lLog;
  Listener a("a", &lLog), b("b", &lLog), c("c", &lLog);
  TqmtTraderClient lClient;
  lClient.RegisterOnTicker({&a, &Listener::OnTicker});
  lClient.RegisterOnTicker({&a, &Listener::OnThrow});
  lClient.RegisterOnTicker({&b, &Listener::OnTicker});
  // After these calls the ticker list is OnThrow, b, then a, and c is gone.
  lClient.RegisterOnTicker({&a, &Listener::OnTicker});  // again: moves to the end, listed once
  lClient.RegisterOnTicker({&c, &Listener::OnTicker});
  lClient.UnRegisterOnTicker({&c, &Listener::OnTicker});
  lClient.UnRegisterOnTicker({&c, &Listener::OnTicker});  // absent: nothing

  lClient.DoTicker(Ticker("BTCUSDT"));
  // OnThrow logs nothing before it throws, so the log shows b and then a.
  EXPECT_EQ(lLog, "b:BTCUSDT a:BTCUSDT ") << "the throwing listener stops nobody";
  EXPECT_TRUE(a.FSawRow);

  lLog.clear();
  lClient.RegisterOnBalance({&a, &Listener::OnBalance});
  lClient.RegisterOnBalance({&b, &Listener::OnBalance});
  lClient.RegisterOnBookDepth({&a, &Listener::OnBook});
  lClient.RegisterOnTrade({&b, &Listener::OnTrade});
  lClient.RegisterOnConnect({&a, &Listener::OnConnect});
  TqmtTraderBalance lBalance;
  lBalance.SetSymbol("USDT");
  lClient.DoBalance(lBalance);
  TqmtTraderOrder lOrder;
  lOrder.SetSymbol("BTCUSDT");
  lOrder.SetId("1");
  lClient.DoOrder(lOrder);  // no order listeners exist
  TqmtTraderBookDepth lBook;
  lBook.SetSymbol("UNKNOWN");  // the broker does not know it: listeners still hear it
  lClient.DoBookDepth(lBook);
  TqmtTraderTrade lTrade;
  lTrade.SetSymbol("UNKNOWN");
  lClient.DoTrade(lTrade);
  EXPECT_EQ(lLog, "a:balance:USDT b:balance:USDT a:book:UNKNOWN b:trade:UNKNOWN ");
  EXPECT_TRUE(GetTraderDataBalance().CDSBalance().FindKey(std::string("USDT")));
  // Balances, orders, books and trades don't add symbols to the broker.
  EXPECT_EQ(lClient.Broker().Symbols().Count(), 0);
}

TEST_F(TraderClient, BrokerKnowsSymbolsOnlyThroughDoSymbol) {
  TqmtTraderClient lClient;
  lClient.DoTicker(Ticker("BTCUSDT"));
  // A ticker for a symbol the broker lacks is not stored there. After DoSymbol, the next ticker's
  // price is kept on the symbol.
  EXPECT_EQ(lClient.Broker().Symbols().GetSymbol("BTCUSDT"), nullptr);
  TqmtTraderSymbol lSymbol;
  lSymbol.SetSymbol("BTCUSDT");
  lClient.DoSymbol(lSymbol);
  auto lTicker = Ticker("BTCUSDT");
  lTicker.SetPrice(5);
  lClient.DoTicker(lTicker);
  ASSERT_NE(lClient.Broker().Symbols().GetSymbol("BTCUSDT"), nullptr);
  EXPECT_EQ(lClient.Broker().Symbols().GetSymbol("BTCUSDT")->Ticker().Price(), 5);
}

TEST_F(TraderClient, AbstractOperationsAndProcessWideAccess) {
  EXPECT_EQ(GetTraderClient(), nullptr);
  {
    TqmtTraderClient lClient;
    // Operations the base class leaves to an exchange raise EAbstractError.
    EXPECT_THROW(lClient.SubscribeTicker("X"), EAbstractError);
    EXPECT_THROW(lClient.PlaceLimitOrder(TqmtTraderOrderSide::stosBuy, "X", 1, 1), EAbstractError);
    try {
      lClient.CancelAllOpenOrders();
    } catch (const EAbstractError& e) {
      EXPECT_STREQ(e.what(), "Abstract Error");
    }
    // Registering makes this client the one GetTraderClient returns, and destroying it at the end
    // of the block clears that.
    lClient.RegisterTraderClient();
    EXPECT_EQ(GetTraderClient(), &lClient);
  }
  EXPECT_EQ(GetTraderClient(), nullptr) << "a destroyed client is never handed out";
}

TEST_F(TraderClient, ConnectSubscribesTheWatchListInTableOrder) {
  std::string lLog;
  Listener a("a", &lLog);
  RecordingClient lClient;
  lClient.RegisterOnConnect({&a, &Listener::OnConnect});
  // OnConnect fires on every connect, even when nothing needs subscribing.
  lClient.DoClientConnect();
  EXPECT_EQ(lClient.FCalls, "") << "an empty watch list subscribes nothing";
  GetTraderDataTicker().UpdateTicker(Ticker("ETHUSDT"));
  GetTraderDataTicker().UpdateTicker(Ticker("BTCUSDT"));
  lClient.DoClientConnect();
  // Symbols go in the table's key order, BTCUSDT before ETHUSDT even though it was added second,
  // each with ticker, then book, then trades.
  EXPECT_EQ(lClient.FCalls, "ticker:BTCUSDT book:BTCUSDT trades:BTCUSDT ticker:ETHUSDT book:ETHUSDT trades:ETHUSDT ");
  EXPECT_EQ(lLog, "a:connect a:connect ");
}

TEST_F(TraderClient, RegistrationWhileTheStreamNotifies) {
  TqmtTraderClient lClient;
  struct Counter : TObject {
    std::atomic<int> calls{0};
    void OnTicker(TObject*, const TqmtTraderTicker&) { ++calls; }
  };
  Counter lFixed;
  lClient.RegisterOnTicker({&lFixed, &Counter::OnTicker});
  std::atomic<bool> lStop{false};
  // Delivers the same ticker in a tight loop until told to stop.
  std::thread lStream([&] {
    const auto lTicker = Ticker("BTCUSDT");
    while (!lStop) lClient.DoTicker(lTicker);
  });
  // Listeners come and go on this thread; once UnRegister returns, nothing calls them again.
  for (int i = 0; i < 300; ++i) {
    auto lTemporary = std::make_unique<Counter>();
    lClient.RegisterOnTicker({lTemporary.get(), &Counter::OnTicker});
    lClient.UnRegisterOnTicker({lTemporary.get(), &Counter::OnTicker});
    // The listener is freed right after unregistering, so any late call from the stream thread
    // would touch freed memory.
    lTemporary.reset();
  }
  while (lFixed.calls.load() == 0) std::this_thread::yield();
  lStop = true;
  lStream.join();
  EXPECT_GT(lFixed.calls.load(), 0);
}

namespace {

// A client whose full local book of a symbol, when it has one, says its best prices.
class QuoteClient : public TqmtTraderClient {
public:
  // A nonzero BookBid stands for a full book; BookTop then reports these two prices as its top.
  long double BookBid = 0, BookAsk = 0;
  void Ticker(long double aLast, long double aBid, long double aAsk, TDateTime aDate) {
    TqmtTraderTicker t;
    t.SetSymbol("BTCUSDT"), t.SetPrice(aLast), t.SetBid(aBid), t.SetAsk(aAsk), t.SetDate(aDate);
    DoTicker(t);
  }
  void Trade(long double aPrice, TDateTime aDate) {
    TqmtTraderTrade t;
    t.SetSymbol("BTCUSDT"), t.SetPrice(aPrice), t.SetDate(aDate);
    DoTrade(t);
  }
  void Book(long double aBid, long double aAsk) {
    TqmtTraderBookDepth d;
    d.SetSymbol("BTCUSDT");
    d.Bids().Value(1).SetPrice(aBid), d.Bids().Value(1).SetSize(1);
    d.Asks().Value(1).SetPrice(aAsk), d.Asks().Value(1).SetSize(1);
    DoBookDepth(d);
  }

protected:
  // Answers only for BTCUSDT and only once BookBid is set. Otherwise MarketQuote uses tickers,
  // trades and the book stream.
  bool BookTop(const std::string& aSymbol, long double& aBid, long double& aAsk) override {
    if (BookBid == 0 || aSymbol != "BTCUSDT") return false;
    aBid = BookBid, aAsk = BookAsk;
    return true;
  }
};

}  // namespace

// Prices relative to the market come from the freshest source held: a ticker's last price older
// than the last trade is not taken, the book stream after a ticker wins, a full book wins over both.
TEST_F(TraderClient, TheMarketQuoteIsTheFreshestHeld) {
  QuoteClient c;
  // One and two seconds after now, expressed in day units.
  const TDateTime t0 = NowLocal(), t1 = t0 + 1.0 / 86400, t2 = t0 + 2.0 / 86400;
  c.Ticker(100, 99.9L, 100.1L, t1);
  auto q = c.MarketQuote("BTCUSDT");
  EXPECT_EQ(q.Last, 100);
  EXPECT_EQ(q.Bid, 99.9L);
  EXPECT_EQ(q.Ask, 100.1L);
  c.Trade(101, t2);
  EXPECT_EQ(c.MarketQuote("BTCUSDT").Last, 101) << "a trade newer than the ticker";
  c.Ticker(100.5L, 99.9L, 100.1L, t1);
  // This ticker is dated t1, earlier than the trade at t2, so Last stays 101.
  EXPECT_EQ(c.MarketQuote("BTCUSDT").Last, 101) << "a ticker older than the last trade is not taken";
  c.Book(100.8L, 101.2L);
  q = c.MarketQuote("BTCUSDT");
  // The book record carries no date, yet its bid and ask replace those of the earlier ticker.
  EXPECT_EQ(q.Bid, 100.8L) << "the book stream spoke after the ticker";
  EXPECT_EQ(q.Ask, 101.2L);
  c.BookBid = 100.9L, c.BookAsk = 101.0L;
  q = c.MarketQuote("BTCUSDT");
  EXPECT_EQ(q.Bid, 100.9L) << "the full book, in step, wins";
  EXPECT_EQ(q.Ask, 101.0L);
  EXPECT_EQ(c.MarketQuote("ETHUSDT").Bid, 0) << "nothing heard of another symbol";
}
