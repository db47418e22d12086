// Every stream event and answer the client reads, fed as the exchange documents it (the payload
// files of the reference, byte for byte) through the real reader, with each field the client uses
// checked. Where a name differs between our older notes and the exchange (ACCOUNT_UPDATE's cross
// wallet balance is "cw"), the exchange's is the one read.
#include <gtest/gtest.h>

#include "test_support.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "qmtJSON.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderHelpers.h"
#include "trader_fixture.h"

namespace {

using qmt_test::Payload;

// Records what the readers hand to the fan-out.
class Reader : public TqmtTraderClient_Binance {
public:
  std::vector<TqmtTraderTicker> tickers;
  std::vector<TqmtTraderTrade> trades;
  std::vector<TqmtTraderOrder> orders;
  std::vector<TqmtTraderBalance> balances;
  std::vector<std::unique_ptr<TqmtTraderBookDepth>> books;

  void DoTicker(const TqmtTraderTicker& a) override {
    TqmtTraderClient::DoTicker(a);  // the reference price the checks use comes from here
    tickers.emplace_back().CopyFrom(a);
  }
  void DoTrade(const TqmtTraderTrade& a) override { trades.emplace_back().CopyFrom(a); }
  void DoOrder(const TqmtTraderOrder& a) override {
    orders.emplace_back().CopyFrom(a);
    orders.back().SetId(a.Id());
  }
  void DoBalance(const TqmtTraderBalance& a) override { balances.emplace_back().CopyFrom(a); }
  // Positions may come from the account worker too: kept under a lock, read as a copy.
  void DoPosition(const TqmtTraderPosition& a) override {
    std::lock_guard g(FLock);
    positions.emplace_back().CopyFrom(a);
  }
  std::vector<TqmtTraderPosition> Positions() {
    std::lock_guard g(FLock);
    std::vector<TqmtTraderPosition> lCopy(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) lCopy[i].CopyFrom(positions[i]);
    return lCopy;
  }
  void DoBookDepth(const TqmtTraderBookDepth& a) override {
    books.push_back(std::make_unique<TqmtTraderBookDepth>());
    books.back()->CopyFrom(a);
  }

private:
  std::mutex FLock;
  std::vector<TqmtTraderPosition> positions;
};

struct Field {
  const char* name;
  long double got, want;
};

void ExpectFields(const char* aFile, std::initializer_list<Field> aFields) {
  for (const Field& f : aFields) EXPECT_EQ(f.got, f.want) << aFile << ": " << f.name;
}

class DocumentedReaders : public qmt_test::TraderDataTest {};

}  // namespace

TEST_F(DocumentedReaders, MarketStreams) {
  Reader c;
  c.DoClientMessage(Payload("spot_24hrTicker.json"));
  ASSERT_EQ(c.tickers.size(), 1u);
  const TqmtTraderTicker& t = c.tickers[0];
  EXPECT_EQ(t.Symbol(), "BNBBTC");
  ExpectFields("spot_24hrTicker.json", {{"c last", t.Price(), 0.0025L}, {"Q last size", t.Size(), 10},
                                        {"o open", t.Open(), 0.0010L}, {"h high", t.High(), 0.0025L},
                                        {"l low", t.Low(), 0.0010L}, {"b bid", t.Bid(), 0.0024L}, {"a ask", t.Ask(), 0.0026L},
                                        {"P change %", t.ChangePercent(), 250}, {"q quote volume", t.QuoteVolume(), 18}});
  EXPECT_NEAR(t.Date(), TraderMillisecondsToDateTime("1672515782136"), 1e-9) << "E";
  EXPECT_EQ(c.ReferencePrice("BNBBTC"), 0.0025L) << "the checks before sending measure against the last price";

  struct TradeCase {
    const char* file;
    const char* symbol;
    long double price, size;
    bool buyerMaker;
    std::int64_t id;
    const char* time;
  } const kTrades[] = {{"spot_aggTrade.json", "BNBBTC", 0.001L, 100, true, 12345, "1672515782136"},
                       {"futures_usdm_aggTrade.json", "BTCUSDT", 0.001L, 100, true, 5933014, "123456785"},
                       {"futures_coinm_aggTrade.json", "BTCUSD_200626", 9643.5L, 2, false, 424951, "1591261134199"}};
  for (const TradeCase& k : kTrades) {
    c.trades.clear();
    c.DoClientMessage(Payload(k.file));
    ASSERT_EQ(c.trades.size(), 1u) << k.file;
    const TqmtTraderTrade& r = c.trades[0];
    EXPECT_EQ(r.Symbol(), k.symbol) << k.file;
    ExpectFields(k.file, {{"p", r.Price(), k.price}, {"q", r.Size(), k.size}});
    EXPECT_EQ(r.BuyerMaker(), k.buyerMaker) << k.file;
    EXPECT_EQ(r.TradeId(), k.id) << k.file << ": a";
    EXPECT_NEAR(r.Date(), TraderMillisecondsToDateTime(k.time), 1e-9) << k.file << ": T";
  }

  // The partial book names its symbol only in the stream's name (a combined stream).
  c.DoClientMessage(R"({"stream":"bnbbtc@depth20@100ms","data":)" + Payload("spot_partial_depth_stream.json") + "}");
  ASSERT_EQ(c.books.size(), 1u);
  EXPECT_EQ(c.books[0]->Symbol(), "BNBBTC");
  EXPECT_EQ(c.books[0]->Bids().Value(1).Price(), 0.0024L);
  EXPECT_EQ(c.books[0]->Bids().Value(1).Size(), 10);
  EXPECT_EQ(c.books[0]->Asks().Value(1).Price(), 0.0026L);
  EXPECT_EQ(c.books[0]->Asks().Value(1).Size(), 100);

  // A mark price is what the futures' checks measure against, ahead of the last price.
  c.DoClientMessage(Payload("futures_usdm_markPrice.json"));
  EXPECT_EQ(c.ReferencePrice("BTCUSDT"), 11794.15L);
  c.DoClientMessage(Payload("futures_coinm_markPrice.json"));
  EXPECT_EQ(c.ReferencePrice("BTCUSD_201225"), 10934.62615417L);
}

TEST_F(DocumentedReaders, OrderEvents) {
  Reader c;
  struct OrderCase {
    const char* file;
    const char* id;
    const char* symbol;
    const char* side;
    const char* type;
    const char* status;
    long double price, size, filled, stop;
    std::int64_t time;
  } const kOrders[] = {
      // Spot over the WebSocket API, wrapped as documented ({"subscriptionId":0,"event":{...}}).
      {"spot_executionReport.json", "mUvoqJxFIILMdfAW5iGSOW", "ETHBTC", "BUY", "LIMIT", "NEW", 0.10264410L, 1, 0, 0, 1499405658657},
      {"futures_usdm_ORDER_TRADE_UPDATE.json", "TEST", "BTCUSDT", "SELL", "TRAILING_STOP_MARKET", "NEW", 0, 0.001L, 0, 7103.04L,
       1568879465650},
      {"futures_coinm_ORDER_TRADE_UPDATE.json", "TEST", "BTCUSD_200925", "SELL", "TRAILING_STOP_MARKET", "NEW", 0, 2, 0, 9103.1L,
       1591274595442},
      // A conditional order of today's USDT-margined futures: its client algo id names it.
      {"futures_usdm_ALGO_UPDATE.json", "Q5xaq5EGKgXXa0fD7fs0Ip", "BNBUSDT", "SELL", "TAKE_PROFIT", "CANCELED", 750, 0.01L, 0, 750,
       1750515742297},
  };
  for (const OrderCase& k : kOrders) {
    c.orders.clear();
    c.DoClientMessage(Payload(k.file));
    ASSERT_EQ(c.orders.size(), 1u) << k.file;
    const TqmtTraderOrder& o = c.orders[0];
    EXPECT_EQ(o.Id(), k.id) << k.file;
    EXPECT_EQ(o.Symbol(), k.symbol) << k.file;
    EXPECT_EQ(o.OrderSide(), k.side) << k.file;
    EXPECT_EQ(o.OrderType(), k.type) << k.file;
    EXPECT_EQ(o.OrderStatus(), k.status) << k.file;
    ExpectFields(k.file, {{"price", o.Price(), k.price}, {"size", o.Size(), k.size}, {"filled", o.Filled(), k.filled},
                          {"stop", o.StopPrice(), k.stop}});
    EXPECT_EQ(o.UpdateTime(), k.time) << k.file << ": the exchange's time of the state";
  }
}

TEST_F(DocumentedReaders, AccountEvents) {
  Reader c;
  // USDT-margined: wallet ("wb"), cross wallet ("cw") and change ("bc") of each asset; only the
  // one-way ("BOTH") position is this client's.
  c.DoClientMessage(Payload("futures_usdm_ACCOUNT_UPDATE.json"));
  ASSERT_EQ(c.balances.size(), 2u);
  EXPECT_EQ(c.balances[0].Symbol(), "USDT");
  ExpectFields("futures_usdm_ACCOUNT_UPDATE.json", {{"wb", c.balances[0].WalletBalance(), 122624.12345678L},
                                                    {"cw", c.balances[0].CrossWalletBalance(), 100.12345678L},
                                                    {"bc", c.balances[0].BalanceChange(), 50.12345678L},
                                                    {"BUSD bc", c.balances[1].BalanceChange(), -49.12345678L}});
  EXPECT_EQ(c.balances[1].Symbol(), "BUSD");
  // The LONG 20 and SHORT -10 of a hedge-mode account are not taken for the one position (its
  // one-way entry is flat).
  for (const TqmtTraderPosition& p : c.Positions()) EXPECT_EQ(p.Position(), 0) << p.Symbol();

  c.balances.clear();
  c.DoClientMessage(Payload("futures_coinm_ACCOUNT_UPDATE.json"));
  ASSERT_EQ(c.balances.size(), 2u);
  EXPECT_EQ(c.balances[0].Symbol(), "BTC");
  EXPECT_EQ(c.balances[0].CrossWalletBalance(), 100.12345678L);
  for (const TqmtTraderPosition& p : c.Positions()) EXPECT_EQ(p.Position(), 0) << p.Symbol();

  // Spot (another account: the documents' times are years apart): free and locked of each asset,
  // the wallet both; a deposit's delta.
  Reader s;
  s.DoClientMessage(Payload("spot_outboundAccountPosition.json"));
  ASSERT_EQ(s.balances.size(), 1u);
  EXPECT_EQ(s.balances[0].Symbol(), "ETH");
  EXPECT_EQ(s.balances[0].WalletBalance(), 10000);
  EXPECT_EQ(s.balances[0].CrossWalletBalance(), 10000);
  s.DoClientMessage(Payload("spot_balanceUpdate.json"));
  ASSERT_EQ(s.balances.size(), 2u);
  EXPECT_EQ(s.balances[1].Symbol(), "BTC");
  EXPECT_EQ(s.balances[1].BalanceChange(), 100) << "d";
  EXPECT_EQ(s.balances[1].WalletBalance(), 100);
}

TEST_F(DocumentedReaders, OrderAnswers) {
  struct AnswerCase {
    const char* file;
    bool wrapped;  // a WebSocket-API answer: the order is its "result" (or its first element)
    const char* id;
    const char* type;
    const char* status;
    long double price, size, filled, average, stop;
    std::int64_t time;
  } const kAnswers[] = {
      {"spot_rest_order_response_full.json", false, "6gCrw2kRUAF9CvJDGP16IP", "MARKET", "FILLED", 0, 10, 10, 1, 0, 1507725176595},
      {"spot_wsapi_order_status_response.json", true, "4d96324ff9d44481926157", "LIMIT", "FILLED", 23416.1L, 0.00847L, 0.00847L,
       198.335215L / 0.00847L, 0, 1660801717945},
      {"spot_wsapi_openOrders_status_response.json", true, "4d96324ff9d44481926157", "LIMIT", "PARTIALLY_FILLED", 23416.1L,
       0.00847L, 0.0072L, 172.43931L / 0.0072L, 0, 1660801717945},
      {"futures_usdm_order_rest_response.json", false, "testOrder", "LIMIT", "NEW", 0, 10, 0, 0, 0, 1566818724722},
      {"futures_usdm_wsapi_order_status_response.json", true, "abc", "TRAILING_STOP_MARKET", "NEW", 0, 0.4L, 0, 0, 9300,
       1579276756075},
      {"futures_coinm_order_rest_response.json", false, "testOrder", "TRAILING_STOP_MARKET", "NEW", 0, 10, 0, 0, 9300,
       1566818724722},
      {"futures_usdm_openAlgoOrders_response.json", false, "MRumok0dkhrP4kCm12AHaB", "TAKE_PROFIT", "NEW", 750, 0.01L, 0, 0, 750,
       1750514941540},
      {"futures_usdm_algoOrder_query_response.json", false, "6B2I9XVcJpCjqPAJ4YoFX7", "TAKE_PROFIT", "CANCELED", 750, 0.01L, 0, 0,
       750, 1750514545091},
  };
  for (const AnswerCase& k : kAnswers) {
    TqmtJSON d;
    // A WebSocket-API answer carries the order in "result"; a REST answer is put there to be read alike.
    d.Read(k.wrapped ? Payload(k.file) : R"({"result":)" + Payload(k.file) + "}");
    const TqmtObjectJSON* e = d.Find("result");
    ASSERT_NE(e, nullptr) << k.file;
    if (e->Count() > 0 && e->At(0) && e->At(0)->Find("symbol")) e = e->At(0);  // a list: its first order
    const TqmtTraderOrder o = BinanceOrderOf(*e);
    EXPECT_EQ(o.Id(), k.id) << k.file;
    EXPECT_EQ(o.OrderType(), k.type) << k.file;
    EXPECT_EQ(o.OrderStatus(), k.status) << k.file;
    EXPECT_EQ(o.Price(), k.price) << k.file << ": the limit price alone (0 for a market-type conditional order)";
    EXPECT_EQ(o.Size(), k.size) << k.file;
    EXPECT_EQ(o.Filled(), k.filled) << k.file;
    EXPECT_NEAR(static_cast<double>(o.AveragePrice()), static_cast<double>(k.average), 1e-6) << k.file;
    EXPECT_EQ(o.StopPrice(), k.stop) << k.file;
    EXPECT_EQ(o.UpdateTime(), k.time) << k.file;
    // A trailing stop's callback ("priceRate" in a plain order's answer).
    if (k.type == std::string("TRAILING_STOP_MARKET")) {
      EXPECT_EQ(o.CallbackRate(), 0.3L) << k.file;
    }
  }
}
