// Protection that survives: the futures' brackets kept in their file and brought to the exchange's
// state at the next start (also after a kill -9 at the worst moment), every filled part protected
// before the next fill, a conditional entry followed through its real order, a refused stop raised
// as an alarm, a flat position taking its legs with it; spot brackets as the exchange's own order
// lists. Against the simulated exchange, which keeps the documented rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "qmtBinance_Addresses.h"
#include "qmtTraderBrackets.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderData_Orders.h"
#include "sim_exchange.h"
#include "test_support.h"
#include "trader_fixture.h"

using namespace qmt_test;
using json = nlohmann::json;

namespace {

const char* kKey = "qmt-sim-key";
const char* kSecret = "qmt-sim-secret";
using T = TqmtTraderOrderType;
constexpr auto kBuy = TqmtTraderOrderSide::stosBuy;
constexpr auto kSell = TqmtTraderOrderSide::stosSell;

TqmtTraderOrderRequest Order(TqmtTraderOrderSide aSide, T aType, const char* aSymbol, long double aSize, long double aPrice = 0,
                             long double aStop = 0) {
  TqmtTraderOrderRequest r;
  r.Side = aSide, r.Type = aType, r.Symbol = aSymbol, r.Size = aSize, r.Price = aPrice, r.StopPrice = aStop;
  return r;
}

void SignIn(TqmtTraderClient_Binance& c, bool aFutures) {
  ASSERT_TRUE(c.Initialize(kKey, kSecret, aFutures, 0, false)) << c.LastConnectionError();
  ASSERT_TRUE(Eventually([&] { return c.AccountSnapshots() >= 1; })) << c.AccountProblem();
}

json State(const SimExchange& x, int aMarket) { return json::parse(x.Control(aMarket, "state")); }
double Price(const SimExchange& x, int aMarket) {
  TqmtIdHTTP h;
  h.KeepAlive = false;
  const std::string lPath = aMarket == 0 ? "/api/v3/ticker/price?symbol=BTCUSDT" : "/fapi/v1/ticker/price?symbol=BTCUSDT";
  const std::string lAnswer = h.Request("GET", "http://127.0.0.1:" + std::to_string(x.Port(aMarket)) + lPath, "", false);
  return std::stod(json::parse(lAnswer)["price"].get<std::string>());
}

// The conditional orders of a type (TAKE_PROFIT_MARKET, STOP_MARKET) the exchange holds with a status.
std::vector<json> Legs(const SimExchange& x, const std::string& aType, const std::string& aStatus = "NEW") {
  std::vector<json> r;
  const json s = State(x, 1);
  for (const auto& a : s["algoOrders"])
    if (a["orderType"] == aType && a["algoStatus"] == aStatus) r.push_back(a);
  return r;
}
double Quantity(const json& a) { return std::stod(a["quantity"].get<std::string>()); }

class Alarms : public TObject {
public:
  void OnAlarm(TObject*, const TqmtTraderProtectionAlarm& a) {
    std::lock_guard g(FLock);
    FAlarms.push_back(a);
  }
  std::vector<TqmtTraderProtectionAlarm> Raised() {
    std::lock_guard g(FLock);
    return FAlarms;
  }

private:
  std::mutex FLock;
  std::vector<TqmtTraderProtectionAlarm> FAlarms;
};

class Brackets : public TraderDataTest {};

}  // namespace

// ---- the book alone --------------------------------------------------------------------------------

TEST_F(Brackets, TheBookGrowsItsLegsWithEachFillAndReplacesThemOnlyOnceTheNewAreOn) {
  const std::string lFile = (FDir / "brackets.json").string();
  std::filesystem::create_directories(FDir);
  TqmtTraderBrackets b;
  int lNext = 0;
  b.NewId = [&] { return "leg" + std::to_string(++lNext); };
  b.Open(lFile);
  TqmtBracket e;
  e.Id = "entry", e.Symbol = "BTCUSDT", e.Side = kBuy, e.Size = 0.3L, e.TakeProfit = 28000, e.StopLoss = 26000, e.Entry = "BUY LIMIT 0.3";
  b.Add(e);
  auto lUpdate = [&](const std::string& aId, const std::string& aStatus, long double aFilled, bool aAlgo) {
    TqmtTraderOrder o;
    o.SetId(aId), o.SetSymbol("BTCUSDT"), o.SetOrderStatus(aStatus), o.SetFilled(aFilled);
    return b.OnOrder(o, aAlgo, aAlgo ? "" : "99", "");
  };
  // A part fills: legs for it, both kinds, reduce-only the other way.
  TqmtBracketActions a = lUpdate("entry", "PARTIALLY_FILLED", 0.1L, false);
  ASSERT_EQ(a.Place.size(), 2u);
  for (const auto& r : a.Place) EXPECT_TRUE(r.Side == kSell && r.ReduceOnly && r.Size == 0.1L);
  // Written before it returned: a new start reads the same legs.
  {
    TqmtTraderBrackets lAgain;
    lAgain.Open(lFile);
    ASSERT_EQ(lAgain.List().size(), 1u);
    EXPECT_EQ(lAgain.List()[0].Legs.size(), 2u);
    EXPECT_EQ(lAgain.List()[0].Filled, 0.1L);
  }
  lUpdate("leg1", "NEW", 0, true), lUpdate("leg2", "NEW", 0, true);
  // More fills: new legs for all of it; the old go only once a new one is on the exchange.
  a = lUpdate("entry", "PARTIALLY_FILLED", 0.2L, false);
  ASSERT_EQ(a.Place.size(), 2u);
  EXPECT_EQ(a.Place[0].Size, 0.2L);
  EXPECT_TRUE(a.Cancel.empty());
  a = lUpdate("leg3", "NEW", 0, true);
  ASSERT_EQ(a.Cancel.size(), 1u);
  EXPECT_EQ(a.Cancel[0].second, "leg1");
  // A refused stop raises the alarm once, and the book does not try it again by itself.
  a = b.OnLegRefused("leg4", "-2021 Order would immediately trigger.");
  ASSERT_EQ(a.Alarms.size(), 1u);
  EXPECT_EQ(a.Alarms[0].Text, "the stop-loss of BTCUSDT (0.2) was refused: -2021 Order would immediately trigger.");
  a = lUpdate("entry", "FILLED", 0.3L, false);
  ASSERT_EQ(a.Place.size(), 1u);
  EXPECT_EQ(a.Place[0].Type, T::totTakeProfit);
  // The take-profit fires: the other legs go, and the bracket with them once they are gone.
  a = lUpdate("leg5", "NEW", 0, true);
  a = lUpdate("leg5", "TRIGGERED", 0, true);
  std::set<std::string> lCancelled;
  for (const auto& c : a.Cancel) lCancelled.insert(c.second);
  EXPECT_EQ(lCancelled, (std::set<std::string>{"leg2"}));
  for (const char* l : {"leg1", "leg2", "leg3"}) lUpdate(l, "CANCELED", 0, true);
  lUpdate("leg5", "FINISHED", 0, true);
  EXPECT_TRUE(b.List().empty());
}

TEST_F(Brackets, AfterARestartAFlatPositionCountsOnlyWithTheEntryEnded) {
  TqmtTraderBrackets b;
  b.NewId = [] { return std::string("leg"); };
  b.Open("");
  for (const char* lId : {"working", "ended"}) {
    TqmtBracket e;
    e.Id = lId, e.Symbol = "BTCUSDT", e.Side = kBuy, e.Size = 1, e.StopLoss = 26000, e.Entry = lId;
    b.Add(e);
  }
  TqmtTraderOrder o;
  o.SetSymbol("BTCUSDT");
  o.SetId("working"), o.SetOrderStatus("PARTIALLY_FILLED"), o.SetFilled(0.5L);
  b.OnOrder(o, false, "1", "", true);
  o.SetId("ended"), o.SetOrderStatus("FILLED"), o.SetFilled(1);
  b.OnOrder(o, false, "2", "", true);
  // An older word arriving after the answer (the stream's NEW) does not reopen the entry.
  o.SetOrderStatus("NEW"), o.SetFilled(0);
  b.OnOrder(o, false, "2", "", true);
  // Read whole: flat. The ended entry's fill was closed while away; the working one's fill may be
  // newer than the position read, so it is protected.
  b.OnPosition("BTCUSDT", 0, true);
  const TqmtBracketActions a = b.Evaluate();
  ASSERT_EQ(a.Place.size(), 1u);
  EXPECT_EQ(a.Place[0].Size, 0.5L);
  ASSERT_EQ(b.List().size(), 1u);
  EXPECT_EQ(b.List()[0].Id, "working");
}

// ---- against the exchange -------------------------------------------------------------------------

TEST_F(Brackets, EveryFilledPartIsProtectedBeforeTheNextFill) {
  SimExchange x({"--price-speed", "0"});
  x.PointAt();
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  const double p = Price(x, 1);
  TqmtTraderOrderRequest r = Order(kBuy, T::totLimit, "BTCUSDT", 0.3L, p - 200);
  std::string lWhy;
  ASSERT_NE(c.SubmitBracketOrder(r, p + 1000, p - 1000, lWhy), 0u) << lWhy;
  ASSERT_TRUE(Eventually([&] { return !State(x, 1)["orders"].empty(); }));
  for (const double lFilled : {0.1, 0.2, 0.3}) {
    x.Control(1, "fill?clientOrderId=" + r.ClientOrderId + "&qty=0.1");
    // Both legs cover what filled, and only they are left (the older ones cancelled).
    EXPECT_TRUE(Eventually([&] {
      const auto tp = Legs(x, "TAKE_PROFIT_MARKET"), sl = Legs(x, "STOP_MARKET");
      return tp.size() == 1 && sl.size() == 1 && std::abs(Quantity(tp[0]) - lFilled) < 1e-9 && std::abs(Quantity(sl[0]) - lFilled) < 1e-9;
    })) << lFilled << " " << State(x, 1)["algoOrders"].dump();
  }
  for (const auto& a : Legs(x, "STOP_MARKET")) EXPECT_TRUE(a["reduceOnly"].get<bool>() && a["side"] == "SELL");
  // Flat by hand: the legs go with the position, the bracket with them.
  ASSERT_NE(c.SubmitClosePosition("BTCUSDT", false, lWhy), 0u) << lWhy;
  EXPECT_TRUE(Eventually([&] { return Legs(x, "TAKE_PROFIT_MARKET").empty() && Legs(x, "STOP_MARKET").empty() && c.Brackets().empty(); }))
      << State(x, 1)["algoOrders"].dump();
  c.Disconnect();
}

TEST_F(Brackets, AConditionalEntryIsProtectedThroughTheOrderItsTriggerPlaces) {
  SimExchange x({"--price-speed", "0"});
  x.PointAt();
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  const double p = Price(x, 1);
  TqmtTraderOrderRequest r = Order(kBuy, T::totStop, "BTCUSDT", 0.2L, 0, p + 100);
  std::string lWhy;
  ASSERT_NE(c.SubmitBracketOrder(r, p + 1000, p - 1000, lWhy), 0u) << lWhy;
  ASSERT_TRUE(Eventually([&] { return !State(x, 1)["algoOrders"].empty(); }));
  EXPECT_TRUE(Legs(x, "STOP_MARKET").size() == 1);  // the entry itself, nothing filled yet
  x.Control(1, "price?symbol=BTCUSDT&price=" + std::to_string(p + 150));
  EXPECT_TRUE(Eventually([&] { return Legs(x, "TAKE_PROFIT_MARKET").size() == 1 && Legs(x, "STOP_MARKET").size() == 1; }))
      << State(x, 1)["algoOrders"].dump();
  const auto sl = Legs(x, "STOP_MARKET");
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_EQ(sl[0]["side"], "SELL");
  EXPECT_DOUBLE_EQ(Quantity(sl[0]), 0.2);
  c.Disconnect();
}

TEST_F(Brackets, ARefusedStopIsAnAlarmUntilDismissed) {
  SimExchange x({"--price-speed", "0"});
  x.PointAt();
  TqmtTraderClient_Binance c;
  Alarms lAlarms;
  TqmtRegistration lListening = c.ListenProtection({&lAlarms, &Alarms::OnAlarm});
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  const double p = Price(x, 1);
  // The stop of a long above the price would trigger at once: the exchange refuses it.
  TqmtTraderOrderRequest r = Order(kBuy, T::totMarket, "BTCUSDT", 0.1L);
  std::string lWhy;
  ASSERT_NE(c.SubmitBracketOrder(r, 0, p + 50, lWhy), 0u) << lWhy;
  ASSERT_TRUE(Eventually([&] { return !lAlarms.Raised().empty(); })) << State(x, 1).dump();
  const TqmtTraderProtectionAlarm a = lAlarms.Raised()[0];
  EXPECT_TRUE(a.Raised);
  EXPECT_EQ(a.Symbol, "BTCUSDT");
  EXPECT_NE(a.Text.find("-2021 Order would immediately trigger."), std::string::npos) << a.Text;
  ASSERT_EQ(c.ProtectionAlarms().size(), 1u);
  c.DismissProtectionAlarm(a.Key);
  EXPECT_TRUE(c.ProtectionAlarms().empty());
  EXPECT_FALSE(lAlarms.Raised().back().Raised);
  c.Disconnect();
}

TEST_F(Brackets, AnEntryAcceptedWhileTheAccountStreamIsDownGetsItsLegs) {
  SimExchange x({"--price-speed", "0"});
  x.PointAt();
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  const double p = Price(x, 1);
  x.Control(1, "drop-user?ms=3000");
  ASSERT_TRUE(Eventually([&] { return c.AccountState().State != TqmtTraderFeed::Live; }));
  TqmtTraderOrderRequest r = Order(kBuy, T::totMarket, "BTCUSDT", 0.1L);
  std::string lWhy;
  ASSERT_NE(c.SubmitBracketOrder(r, p + 1000, p - 1000, lWhy), 0u) << lWhy;
  EXPECT_TRUE(Eventually([&] { return Legs(x, "TAKE_PROFIT_MARKET").size() == 1 && Legs(x, "STOP_MARKET").size() == 1; }, 15000))
      << State(x, 1)["algoOrders"].dump();
  c.Disconnect();
}

TEST_F(Brackets, AReduceOnlyStopLeftForAFlatPositionIsCancelledAtTheNextSignIn) {
  SimExchange x({"--price-speed", "0"});
  x.PointAt();
  const double p = Price(x, 1);
  std::string lWhy, lStop;
  {
    TqmtTraderClient_Binance c;
    ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
    TqmtTraderOrderRequest lBuy = Order(kBuy, T::totMarket, "BTCUSDT", 0.1L);
    c.SubmitOrder(lBuy);
    ASSERT_TRUE(Eventually([&] { return c.PositionAmount("BTCUSDT") > 0; }));
    // A stop set by hand (no bracket), then the position closed by hand: the exchange keeps the stop.
    TqmtTraderOrderRequest r = Order(kSell, T::totStop, "BTCUSDT", 0.1L, 0, p - 500);
    r.ReduceOnly = true;
    c.SubmitOrder(r);
    lStop = r.ClientOrderId;
    ASSERT_TRUE(Eventually([&] { return Legs(x, "STOP_MARKET").size() == 1; }));
    ASSERT_NE(c.SubmitClosePosition("BTCUSDT", false, lWhy), 0u) << lWhy;
    ASSERT_TRUE(Eventually([&] { return c.PositionAmount("BTCUSDT") == 0; }));
    c.Disconnect();
  }
  ASSERT_EQ(Legs(x, "STOP_MARKET").size(), 1u);
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  EXPECT_TRUE(Eventually([&] { return Legs(x, "STOP_MARKET").empty(); })) << State(x, 1)["algoOrders"].dump();
  bool lSaid = false;
  auto lLog = GetTraderDataLog().GetTable().CloneCursor();
  lLog->SetFiltered(false);
  for (lLog->First(); !lLog->Eof(); lLog->Next())
    lSaid = lSaid || lLog->FieldByName("LOG_MESSAGE").AsString().find(lStop + " of BTCUSDT is left from a position now flat: cancelled") != std::string::npos;
  EXPECT_TRUE(lSaid);
  c.Disconnect();
}

// ---- killed at the worst moment ---------------------------------------------------------------------

namespace {

// The child's part: signed in at the exchange the parent names, it places a bracket and says
// "READY" once the parent may kill it (the entry accepted; with "legs", the legs on the exchange).
TEST(BracketChild, Run) {
  const char* lDo = std::getenv("QMT_BRACKET_CHILD");
  if (!lDo) GTEST_SKIP() << "run by the kill tests only";
  SetTraderDataFolder(std::getenv("QMT_BRACKET_DATA"));
  const std::string lUsdm = std::string("127.0.0.1:") + std::getenv("QMT_BRACKET_PORT");
  SetBinanceAddress(TqmtBinanceAddress::FuturesUSDTRest, "http://" + lUsdm);
  SetBinanceAddress(TqmtBinanceAddress::FuturesUSDTStream, "ws://" + lUsdm);
  SetBinanceAddress(TqmtBinanceAddress::FuturesUSDTWSAPI, "ws://" + lUsdm + "/ws-fapi/v1");
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  const double p = std::stod(std::getenv("QMT_BRACKET_PRICE"));
  const bool lLegs = std::string(lDo) == "legs";
  TqmtTraderOrderRequest r = lLegs ? Order(kBuy, T::totMarket, "BTCUSDT", 0.2L) : Order(kBuy, T::totLimit, "BTCUSDT", 0.2L, p - 300);
  r.ClientOrderId = "qmt-entry";
  std::string lWhy;
  ASSERT_NE(c.SubmitBracketOrder(r, p + 1000, p - 1000, lWhy), 0u) << lWhy;
  ASSERT_TRUE(Eventually([&] {
    for (const TqmtBracket& b : c.BracketBook().List()) {
      if (!lLegs) return b.EntryStatus == "NEW";
      int lOn = 0;
      for (const TqmtBracketLeg& l : b.Legs) lOn += l.Status == "NEW";
      return lOn == 2;
    }
    return false;
  }));
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) ::pause();  // until killed
}

// Runs the child until it says READY, then kills it with SIGKILL.
void RunChildAndKill(const SimExchange& x, const std::filesystem::path& aData, const char* aDo) {
  ::setenv("QMT_BRACKET_CHILD", aDo, 1);
  ::setenv("QMT_BRACKET_DATA", aData.c_str(), 1);
  ::setenv("QMT_BRACKET_PORT", std::to_string(x.Port(1)).c_str(), 1);
  ::setenv("QMT_BRACKET_PRICE", std::to_string(Price(x, 1)).c_str(), 1);
  int lPipe[2];
  ASSERT_EQ(pipe2(lPipe, O_CLOEXEC), 0);
  char lSelf[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", lSelf, sizeof lSelf - 1), 0);
  ChildProcess lChild({lSelf, "--gtest_filter=BracketChild.Run"}, true, lPipe[1]);
  ::close(lPipe[1]);
  for (const char* k : {"QMT_BRACKET_CHILD", "QMT_BRACKET_DATA", "QMT_BRACKET_PORT", "QMT_BRACKET_PRICE"}) ::unsetenv(k);
  // The test framework's own lines come first.
  std::string lOutput, lLine;
  char ch;
  while (lLine != "READY" && ::read(lPipe[0], &ch, 1) == 1) {
    if (ch != '\n') {
      lLine += ch;
      continue;
    }
    lOutput += lLine + "\n";
    if (lLine != "READY") lLine.clear();
  }
  ::close(lPipe[0]);
  ASSERT_EQ(lLine, "READY") << "the child did not get its bracket placed:\n" << lOutput;
  lChild.Kill();
}

}  // namespace

TEST_F(Brackets, KilledBeforeTheEntryFilledTheNextStartPlacesTheLegs) {
  SimExchange x({"--price-speed", "0"});
  ASSERT_NO_FATAL_FAILURE(RunChildAndKill(x, FDir, "entry"));
  // The entry fills while no program runs.
  ASSERT_EQ(x.Control(1, "fill?clientOrderId=qmt-entry").find("error"), std::string::npos);
  EXPECT_TRUE(Legs(x, "STOP_MARKET").empty());
  x.PointAt();
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  EXPECT_TRUE(Eventually([&] { return Legs(x, "TAKE_PROFIT_MARKET").size() == 1 && Legs(x, "STOP_MARKET").size() == 1; }, 5000))
      << State(x, 1)["algoOrders"].dump();
  EXPECT_DOUBLE_EQ(Quantity(Legs(x, "STOP_MARKET")[0]), 0.2);
  c.Disconnect();
}

TEST_F(Brackets, KilledAfterTheLegsALegThatFiredMeanwhileHasItsOtherCancelledAtTheNextStart) {
  SimExchange x({"--price-speed", "0"});
  const double p = Price(x, 1);
  ASSERT_NO_FATAL_FAILURE(RunChildAndKill(x, FDir, "legs"));
  // The take-profit fires while no program runs.
  x.Control(1, "price?symbol=BTCUSDT&price=" + std::to_string(p + 1100));
  ASSERT_TRUE(Eventually([&] { return !Legs(x, "TAKE_PROFIT_MARKET", "FINISHED").empty(); })) << State(x, 1)["algoOrders"].dump();
  ASSERT_EQ(Legs(x, "STOP_MARKET").size(), 1u);
  x.PointAt();
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, true));
  EXPECT_TRUE(Eventually([&] { return Legs(x, "STOP_MARKET").empty() && c.Brackets().empty(); }, 5000))
      << State(x, 1)["algoOrders"].dump();
  c.Disconnect();
}

// ---- spot: the exchange's order lists ---------------------------------------------------------------

TEST_F(Brackets, SpotBracketsAreTheExchangesOrderListsAndOutliveTheProgram) {
  SimExchange x({"--price-speed", "0"});
  x.PointAt();
  const double p = Price(x, 0);
  std::string lWhy, lEntry;
  auto lStatus = [&](const std::string& aId) {
    const json s = State(x, 0);
    for (const auto& o : s["orders"])
      if (o["clientOrderId"] == aId) return o["status"].get<std::string>();
    return std::string();
  };
  {
    TqmtTraderClient_Binance c;
    ASSERT_NO_FATAL_FAILURE(SignIn(c, false));
    // Refused before sending, with the reason: what the exchange's lists cannot be.
    TqmtTraderOrderRequest lMarket = Order(kBuy, T::totMarket, "BTCUSDT", 0.01L);
    EXPECT_EQ(c.SubmitBracketOrder(lMarket, p + 500, p - 500, lWhy), 0u);
    EXPECT_EQ(lWhy, "on spot a take-profit and stop-loss go with a limit order (the exchange's order lists start from one)");
    TqmtTraderOrderRequest lWrongSide = Order(kBuy, T::totLimit, "BTCUSDT", 0.01L, p - 100);
    c.SubscribeTicker("BTCUSDT");
    ASSERT_TRUE(Eventually([&] { return c.MarketQuote("BTCUSDT").Last > 0; }));
    EXPECT_EQ(c.SubmitBracketOrder(lWrongSide, p - 50, p - 500, lWhy), 0u);
    EXPECT_EQ(lWhy.rfind("the take-profit ", 0), 0u) << lWhy;
    // One OTOCO: the entry works, the pair waits for its fill.
    TqmtTraderOrderRequest r = Order(kBuy, T::totLimit, "BTCUSDT", 0.01L, p - 100);
    ASSERT_NE(c.SubmitBracketOrder(r, p + 500, p - 500, lWhy), 0u) << lWhy;
    lEntry = r.ClientOrderId;
    ASSERT_TRUE(Eventually([&] { return lStatus(lEntry + "-sl") == "PENDING_NEW" && lStatus(lEntry + "-tp") == "PENDING_NEW"; }))
        << State(x, 0)["orders"].dump();
    EXPECT_TRUE(Eventually([&] { return !TqmtTraderData_Orders::FinalStatus(lStatus(lEntry)) && c.Brackets().empty(); }));
    c.Disconnect();
  }
  // The program closed: the list works on without it, and the next start shows its legs linked.
  x.Control(0, "fill?clientOrderId=" + lEntry);
  ASSERT_EQ(lStatus(lEntry + "-sl"), "NEW");
  TqmtTraderClient_Binance c;
  ASSERT_NO_FATAL_FAILURE(SignIn(c, false));
  auto lRow = [&](const std::string& aId, const char* aField) {
    auto k = GetTraderDataOrders().CDSOpenOrders().CloneCursor();
    k->SetFiltered(false);
    return k->FindKey(aId) ? k->FieldByName(aField).AsString() : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return lRow(lEntry + "-sl", "ORDER_STATUS") == "NEW"; }));
  EXPECT_FALSE(lRow(lEntry + "-sl", "LIST_ID").empty());
  EXPECT_EQ(lRow(lEntry + "-sl", "LIST_ID"), lRow(lEntry + "-tp", "LIST_ID"));
  // One leg fills: the exchange ends the list, the other leg expires, and the window shows it so.
  x.Control(0, "fill?clientOrderId=" + lEntry + "-tp");
  EXPECT_TRUE(Eventually([&] { return lRow(lEntry + "-sl", "ORDER_STATUS") == "EXPIRED" && lRow(lEntry + "-tp", "ORDER_STATUS") == "FILLED"; }));
  c.Disconnect();
}
