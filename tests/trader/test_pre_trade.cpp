// The checks before an order leaves: the symbol's rules read from the exchange's documented
// exchangeInfo of each market, then a table of orders against them (rounded, or refused in words);
// and the command queue, which sends what the checks made of an order and never what they refused.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "qmtJSON.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderPreTrade.h"
#include "test_support.h"

using namespace qmt_test;

namespace {

// The rules of the first symbol of a documented exchangeInfo.
TqmtTraderSymbolRules Documented(const char* aFile, bool aFutures) {
  // Reads the named file's payload as JSON and takes the rules from the first entry of its
  // "symbols" list; when that list is missing or empty the expectation fails and default rules are
  // returned, so the caller's rows fail on values instead of reading past an empty list.
  TqmtJSON d;
  d.Read(Payload(aFile));
  const TqmtObjectJSON* s = d.Find("symbols");
  EXPECT_TRUE(s && s->Count() > 0) << aFile;
  return s && s->Count() > 0 ? BinanceSymbolRules(*s->At(0), aFutures) : TqmtTraderSymbolRules();
}

using T = TqmtTraderOrderType;
// Short names for the two sides, used by every order the tables build.
constexpr auto kBuy = TqmtTraderOrderSide::stosBuy;
constexpr auto kSell = TqmtTraderOrderSide::stosSell;

// Every order is for symbol "X"; price and trigger default to 0, which the checks read as not
// given, so a limit built without a price is refused with "no price".
TqmtTraderOrderRequest Order(TqmtTraderOrderSide aSide, T aType, long double aSize, long double aPrice = 0, long double aStop = 0) {
  TqmtTraderOrderRequest r;
  r.Symbol = "X";
  r.Side = aSide, r.Type = aType, r.Size = aSize, r.Price = aPrice, r.StopPrice = aStop;
  return r;
}

}  // namespace

// The coin-margined file is read with aFutures true, like the USDT-margined one; only the spot
// file is read as spot.
TEST(PreTrade, RulesAreReadFromEachMarketsDocumentedSymbolList) {
  const TqmtTraderSymbolRules s = Documented("spot_exchangeInfo_trimmed_assembled.json", false);
  const TqmtTraderSymbolRules u = Documented("futures_usdm_exchangeInfo_trimmed.json", true);
  const TqmtTraderSymbolRules c = Documented("futures_coinm_exchangeInfo.json", true);
  // A zero multiplier stands for a side with no bound, as the "no floor for buys" and "no cap for
  // sells" rows expect.
  struct Row {
    const char* what;
    long double got, want;
  } const kRows[] = {
      {"spot tick", s.TickSize, 0.000001L},      {"spot min price", s.MinPrice, 0.000001L},  {"spot max price", s.MaxPrice, 100000},
      {"spot step", s.StepSize, 0.001L},         {"spot min qty", s.MinQty, 0.001L},         {"spot max qty", s.MaxQty, 100000},
      {"spot min notional", s.MinNotional, 10},  {"spot max notional", s.MaxNotional, 10000},
      {"usdm tick", u.TickSize, 0.0001L},        {"usdm max price", u.MaxPrice, 300},        {"usdm step", u.StepSize, 1},
      {"usdm market max", u.MarketMaxQty, 590119}, {"usdm market step", u.MarketStepSize, 1}, {"usdm min notional", u.MinNotional, 5},
      {"usdm cap", u.BidMultiplierUp, 1.15L},    {"usdm floor", u.AskMultiplierDown, 0.85L},
      {"usdm no floor for buys", u.BidMultiplierDown, 0}, {"usdm no cap for sells", u.AskMultiplierUp, 0},
      {"coinm tick", c.TickSize, 0.1L},          {"coinm step", c.StepSize, 1},              {"coinm contract", c.ContractSize, 100},
      {"coinm cap", c.BidMultiplierUp, 1.05L},   {"coinm floor", c.AskMultiplierDown, 0.95L}, {"coinm min notional", c.MinNotional, 0},
  };
  // Compared as doubles within 1e-12, so a long double read from a decimal string need not match
  // its literal to the last bit.
  for (const Row& r : kRows) EXPECT_NEAR(static_cast<double>(r.got), static_cast<double>(r.want), 1e-12) << r.what;
  EXPECT_EQ(s.Symbol, "ETHBTC");
  EXPECT_EQ(s.Status, "TRADING");
  EXPECT_EQ(s.QuoteAsset, "BTC");
  EXPECT_FALSE(s.MinNotionalAppliesToMarket) << "applyMinToMarket false";
  EXPECT_FALSE(s.Futures);
  EXPECT_EQ(u.Status, "TRADING");
  EXPECT_EQ(c.Status, "TRADING") << "coin-margined contracts name it contractStatus";
  EXPECT_EQ(c.QuoteAsset, "USD");
  EXPECT_TRUE(c.Futures);
}

// Each row runs one order against one set of rules and a market price, and expects either the
// exact rounded price, trigger and size, or the exact refusal text.
TEST(PreTrade, OrdersAreRoundedToTheRulesOrRefusedInWords) {
  const TqmtTraderSymbolRules lSpot = Documented("spot_exchangeInfo_trimmed_assembled.json", false);
  const TqmtTraderSymbolRules lUsdm = Documented("futures_usdm_exchangeInfo_trimmed.json", true);
  const TqmtTraderSymbolRules lCoinm = Documented("futures_coinm_exchangeInfo.json", true);
  TqmtTraderSymbolRules lHalted = lSpot;
  lHalted.Status = "CANCEL_ONLY";
  // Hand-built band: at a market price of 27000 the multipliers 5 and 0.2 give the limits 135000
  // and 5400 that the band rows expect.
  TqmtTraderSymbolRules lBySide;  // spot's PERCENT_PRICE_BY_SIDE
  lBySide.TickSize = 0.01L, lBySide.StepSize = 0.00001L, lBySide.MinQty = 0.00001L, lBySide.MinNotional = 5;
  lBySide.BidMultiplierUp = 5, lBySide.BidMultiplierDown = 0.2L, lBySide.AskMultiplierUp = 5, lBySide.AskMultiplierDown = 0.2L;
  lBySide.QuoteAsset = "USDT";
  // Default rules have no tick or step, so the "sent as typed" row expects 0.123456789 at
  // 1.23456789 back unchanged.
  const TqmtTraderSymbolRules lNone;  // a symbol the list did not name: size and price only

  // Takes the order by value and returns the flagged copy, so it can wrap Order(...) inline in the
  // table.
  auto lReduceOnly = [](TqmtTraderOrderRequest r) {
    r.ReduceOnly = true;
    return r;
  };
  // Rules are held by reference to the locals above, which outlive the table.
  struct Case {
    const char* what;
    const TqmtTraderSymbolRules& rules;
    TqmtTraderOrderRequest order;
    // The market price the band and market-order value are measured from; 0 leaves the band
    // unchecked, as in "spot band unknown without a market price".
    long double reference;
    // Allowed: the price, trigger and size sent; refused: the reason.
    long double price, stop, size;
    // Null means the order must pass; otherwise r.Reason must equal this text exactly, so any
    // change in the check's wording breaks the row.
    const char* reason;
  } const kCases[] = {
      {"spot price to the nearest tick, size down to the step", lSpot, Order(kBuy, T::totLimit, 150.0019L, 0.1000006L), 0,
       0.100001L, 0, 150.001L, nullptr},
      {"spot trigger to the tick too", lSpot, Order(kSell, T::totStopLimit, 200, 0.0999994L, 0.1000004L), 0, 0.099999L, 0.1L, 200,
       nullptr},
      {"spot size that rounds to nothing", lSpot, Order(kBuy, T::totLimit, 0.0004L, 0.1L), 0, 0, 0, 0,
       "the size 0.0004 is below the step of 0.001"},
      {"spot size of zero", lSpot, Order(kBuy, T::totLimit, 0, 0.1L), 0, 0, 0, 0, "the size is zero"},
      {"spot value below the minimum", lSpot, Order(kBuy, T::totLimit, 50, 0.1L), 0, 0, 0, 0,
       "the order's value 5 BTC is below the minimum of 10 BTC"},
      {"spot size above the maximum", lSpot, Order(kBuy, T::totLimit, 100001, 0.5L), 0, 0, 0, 0,
       "the size 100001 is above the maximum of 100000"},
      {"spot value above the maximum", lSpot, Order(kBuy, T::totLimit, 20001, 0.5L), 0, 0, 0, 0,
       "the order's value 10000.5 BTC is above the maximum of 10000 BTC"},
      {"spot market below the minimum value passes where the filter spares market orders", lSpot,
       Order(kBuy, T::totMarket, 1), 0.1L, 0, 0, 1, nullptr},
      {"spot limit without a price", lSpot, Order(kBuy, T::totLimit, 1), 0, 0, 0, 0, "no price"},
      {"spot symbol not trading", lHalted, Order(kBuy, T::totLimit, 150, 0.1L), 0, 0, 0, 0, "X is not trading now (CANCEL_ONLY)"},
      {"spot buy above the band", lBySide, Order(kBuy, T::totLimit, 0.001L, 150000), 27000, 0, 0, 0,
       "the price 150000 is above 135000, the highest the exchange allows now (5 × the market price 27000)"},
      {"spot sell below the band", lBySide, Order(kSell, T::totLimit, 0.001L, 5000), 27000, 0, 0, 0,
       "the price 5000 is below 5400, the lowest the exchange allows now (0.2 × the market price 27000)"},
      {"spot band unknown without a market price", lBySide, Order(kSell, T::totLimit, 0.001L, 5000), 0, 5000, 0, 0.001L, nullptr},
      {"spot market value at the market price", lBySide, Order(kBuy, T::totMarket, 0.0001L), 27000, 0, 0, 0,
       "the order's value 2.7 USDT is below the minimum of 5 USDT"},
      {"usdm price from the minimum by the tick", lUsdm, Order(kBuy, T::totLimit, 100, 0.12344L), 0.12L, 0.1234L, 0, 100, nullptr},
      {"usdm market size by the market step", lUsdm, Order(kSell, T::totMarket, 100.7L), 0.12L, 0, 0, 100, nullptr},
      {"usdm market size above the market maximum", lUsdm, Order(kSell, T::totMarket, 600000), 0.12L, 0, 0, 0,
       "the size 600000 is above the maximum of 590119"},
      {"usdm value below the minimum", lUsdm, Order(kBuy, T::totLimit, 10, 0.12L), 0.12L, 0, 0, 0,
       "the order's value 1.2 USDT is below the minimum of 5 USDT"},
      {"usdm reduce-only may be smaller", lUsdm, lReduceOnly(Order(kSell, T::totLimit, 10, 0.12L)), 0.12L, 0.12L, 0, 10, nullptr},
      {"usdm buy above the mark price cap", lUsdm, Order(kBuy, T::totLimit, 100, 0.14L), 0.12L, 0, 0, 0,
       "the price 0.14 is above 0.138, the highest the exchange allows now (1.15 × the market price 0.12)"},
      {"usdm buy far below the mark is allowed (no floor for buys)", lUsdm, Order(kBuy, T::totLimit, 100, 0.06L), 0.12L, 0.06L, 0, 100,
       nullptr},
      {"usdm price above the maximum", lUsdm, Order(kSell, T::totLimit, 100, 301), 0, 0, 0, 0,
       "the price 301 is above the maximum of 300"},
      {"usdm trailing stop without an activation price", lUsdm, Order(kSell, T::totTrailingStop, 100), 0.12L, 0, 0, 100, nullptr},
      {"coinm sizes are whole contracts", lCoinm, Order(kBuy, T::totLimit, 2.6L, 27000.04L), 27000, 27000, 0, 2, nullptr},
      {"coinm below one contract", lCoinm, Order(kBuy, T::totLimit, 0.5L, 27000), 27000, 0, 0, 0,
       "the size 0.5 contracts is below the step of 1 contracts"},
      {"coinm sell below the floor", lCoinm, Order(kSell, T::totLimit, 1, 25000), 27000, 0, 0, 0,
       "the price 25000 is below 25650, the lowest the exchange allows now (0.95 × the market price 27000)"},
      {"unknown symbol: sent as typed", lNone, Order(kBuy, T::totLimit, 0.123456789L, 1.23456789L), 0, 1.23456789L, 0,
       0.123456789L, nullptr},
      {"unknown symbol: a limit still needs its price", lNone, Order(kBuy, T::totStopLimit, 1, 0, 5), 0, 0, 0, 0, "no price"},
  };
  // Worked examples: spot 0.1000006 at tick 0.000001 rounds to 0.100001 while size 150.0019 goes
  // down to 150.001 (value about 15 BTC, above 10); 50 × 0.1 = 5 BTC is below 10; usdm 1.15 × 0.12
  // = 0.138 caps a buy at 0.14; coinm 2.6 contracts go down to 2.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    const TqmtTraderPreTradeResult r = TraderPreTradeCheck(k.order, k.rules, k.reference);
    if (k.reason) {
      EXPECT_FALSE(r.Allowed);
      EXPECT_EQ(r.Reason, k.reason);
      continue;
    }
    // An ASSERT ends the whole test, so one wrongly refused row hides the rows after it.
    ASSERT_TRUE(r.Allowed) << r.Reason;
    // Exact comparisons: the rounding must land on the same long double as the literal.
    EXPECT_EQ(r.Order.Price, k.price);
    EXPECT_EQ(r.Order.StopPrice, k.stop);
    EXPECT_EQ(r.Order.Size, k.size);
  }
}

// The coin-margined expectation 200 is 2 × the contract size 100, with the price 27000 not
// entering it; default rules have no contract size and give 2 × 27000.5 = 54001.
TEST(PreTrade, NotionalCountsContractsAtTheirSize) {
  const TqmtTraderSymbolRules c = Documented("futures_coinm_exchangeInfo.json", true);
  EXPECT_EQ(TraderOrderNotional(c, 2, 27000), 200) << "two contracts of 100 USD";
  TqmtTraderSymbolRules u;
  EXPECT_EQ(TraderOrderNotional(u, 2, 27000.5L), 54001);
}

namespace {

// An exchange that records what reached it; its checks are the pre-trade unit with fixed rules.
class Recorder : public TqmtTraderCommands::Executor {
public:
  // Guards Sent; the test reads Sent only after the queue is destroyed.
  std::mutex Lock;
  std::vector<TqmtTraderOrderRequest> Sent;
  TqmtTraderSymbolRules Rules;
  TqmtTraderExecution ExecuteOrder(const TqmtTraderOrderRequest& r) override {
    std::lock_guard g(Lock);
    Sent.push_back(r);
    return {TqmtTraderOutcome::tocAccepted, "NEW", "", false};
  }
  TqmtTraderExecution ExecuteCancel(const std::string&, const std::string&) override { return {}; }
  TqmtTraderExecution ExecuteCancelAll(const std::string&) override { return {}; }
  std::string LookUp(const std::string&, const std::string&, bool) override { return "NOT_FOUND"; }
  // Allows by returning an empty string and refuses with the check's reason; on success the
  // request is replaced by the rounded order, so the executor sends the checked values. The market
  // price is fixed at 27000.
  std::string PreTrade(TqmtTraderOrderRequest& r) override {
    TqmtTraderPreTradeResult p = TraderPreTradeCheck(r, Rules, 27000);
    if (!p.Allowed) return p.Reason;
    r = p.Order;
    return std::string();
  }
};

}  // namespace

TEST(PreTrade, TheQueueSendsWhatTheChecksMadeAndNeverWhatTheyRefused) {
  Recorder x;
  // Tick 0.1, step 0.001, minimum value 5 USDT, set before the queue is built.
  x.Rules.TickSize = 0.1L, x.Rules.StepSize = 0.001L, x.Rules.MinQty = 0.001L, x.Rules.MinNotional = 5, x.Rules.QuoteAsset = "USDT";
  std::mutex lLock;
  std::vector<TqmtTraderCommandResult> lResults;
  {
    TqmtTraderCommands q(x, [&](const TqmtTraderCommandResult& r) {
      std::lock_guard g(lLock);
      lResults.push_back(r);
    });
    // 26999.96 rounds to 27000.0 and 0.0109 goes down to 0.010; its value of 270 USDT passes the
    // minimum.
    TqmtTraderOrderRequest a = Order(kBuy, T::totLimit, 0.0109L, 26999.96L);
    q.SubmitOrder(a);
    // SubmitOrder writes the checked order back into the caller's request before it returns.
    EXPECT_EQ(a.Price, 27000) << "the caller learns what is sent";
    EXPECT_EQ(a.Size, 0.01L);
    // 0.0001 is below the step of 0.001, so it is refused; its result arrives through the
    // callback.
    TqmtTraderOrderRequest b = Order(kBuy, T::totLimit, 0.0001L, 27000);
    q.SubmitOrder(b);
    TqmtTraderOrderRequest c = Order(kSell, T::totMarket, 0.0001L);
    // RunOrder returns the result to the caller; c, a market order, is refused by the same step
    // rule.
    const TqmtTraderCommandResult lRun = q.RunOrder(c);
    EXPECT_EQ(lRun.Outcome, TqmtTraderOutcome::tocRefused);
    EXPECT_EQ(lRun.Message, "not sent: the size 0.0001 is below the step of 0.001");
    // Waits for a's acceptance and b's refusal through the callback.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(lLock);
      return lResults.size() == 2;
    }));
  }
  // The queue's scope has ended, so Sent and lResults are read here without locks.
  ASSERT_EQ(x.Sent.size(), 1u) << "the refused orders never reached the exchange";
  EXPECT_EQ(x.Sent[0].Price, 27000);
  EXPECT_EQ(x.Sent[0].Size, 0.01L);
  EXPECT_EQ(lResults[0].Outcome, TqmtTraderOutcome::tocAccepted);
  // The description shows the rounded size and price, not those submitted.
  EXPECT_EQ(lResults[0].Description, "BUY LIMIT 0.01 X at 27000");
  EXPECT_EQ(lResults[1].Outcome, TqmtTraderOutcome::tocRefused);
  // lResults[1] is b's refusal (0.0001 at 27000, while c has no price); the text joins the
  // description, the message and the client order id in brackets.
  EXPECT_EQ(lResults[1].Text(), "Order refused: BUY LIMIT 0.0001 X at 27000: not sent: the size 0.0001 is below the step of 0.001 [" +
                                    lResults[1].ClientOrderId + "]");
}
