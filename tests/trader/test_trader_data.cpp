/*
 * Tests the process-wide trader tables: the key rules each writer applies, order updates ranked by
 * exchange time, the log's enable switch and column size, which tables are saved and reloaded
 * across FreeTraderData, per-grid clone cursors, and removal from the watch list. The fixture
 * gives each test a fresh data folder under the temp directory and frees the tables before and
 * after the test, so rows and saved files don't carry over between tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "qmtTraderData_Balance.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderData_Position.h"
#include "qmtTraderData_Symbols.h"
#include "qmtTraderData_Ticker.h"

namespace {

// Each test gets its own data folder and fresh process-wide tables.
class TraderData : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name make the folder unique per run and per test.
    FDir = std::filesystem::temp_directory_path() /
           ("qmt_data_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(FDir);
    SetTraderDataFolder((FDir / "db").string());
    // Frees the tables, so the test's first Get* call starts from fresh ones tied to the new
    // folder.
    FreeTraderData();
  }
  void TearDown() override {
    // Freeing comes before the removal because freeing writes the stored tables into the folder.
    FreeTraderData();
    std::filesystem::remove_all(FDir);
  }
  std::filesystem::path FDir;
};

// Derives the other fields from aPrice: open 1 below, high and low 2 above and below, and bid and
// ask 0.01 either side.
TqmtTraderTicker Ticker(const std::string& aSymbol, long double aPrice) {
  TqmtTraderTicker lTicker;
  lTicker.SetSymbol(aSymbol);
  lTicker.SetPrice(aPrice);
  lTicker.SetOpen(aPrice - 1);
  lTicker.SetHigh(aPrice + 2);
  lTicker.SetLow(aPrice - 2);
  lTicker.SetBid(aPrice - 0.01L);
  lTicker.SetAsk(aPrice + 0.01L);
  lTicker.SetSize(0.001L);
  return lTicker;
}

// Walks a cloned cursor from first row to last, joining one field's text with a trailing space
// after each value.
std::string Column(TqmtDataSet& aTable, const char* aField) {
  auto lCursor = aTable.CloneCursor();
  std::string lText;
  for (lCursor->First(); !lCursor->Eof(); lCursor->Next()) lText += lCursor->FieldByName(aField).AsString() + " ";
  return lText;
}

}  // namespace

TEST_F(TraderData, WritersFollowTheirKeyRules) {
  auto& lTicker = GetTraderDataTicker();
  lTicker.UpdateTicker(Ticker("ETHUSDT", 1800));
  lTicker.UpdateTicker(Ticker("BTCUSDT", 27000));
  lTicker.UpdateTicker(Ticker("ETHUSDT", 1801.5L));
  lTicker.UpdateTicker(Ticker("", 1));  // empty key: skipped
  // Rows come out in key order, and the second ETHUSDT ticker replaced the first.
  EXPECT_EQ(Column(lTicker.CDSTicker(), "SYMBOL"), "BTCUSDT ETHUSDT ");
  EXPECT_EQ(Column(lTicker.CDSTicker(), "PRICE"), "27000 1801.5 ");
  auto& lGrid = lTicker.NewCloneCursor("grid-1");
  lGrid.First();
  lGrid.Next();
  // The grid cursor's second row is ETHUSDT, whose bid of 1801.5 − 0.01 shows with four decimals.
  EXPECT_EQ(lGrid.FieldByName("BID").DisplayText(), "1801.4900");
  EXPECT_EQ(lTicker.CDSTicker().DisplayFormat("BID"), "") << "formats only on grid cursors";

  auto& lSymbols = GetTraderDataSymbols();
  TqmtTraderSymbol lSymbol;
  lSymbol.SetSymbol("BTCUSDT");
  lSymbol.SetTickSize(TqmtCurrency::FromFloat(0.01L));
  lSymbols.AddSymbol(lSymbol);
  lSymbol.SetTickSize(TqmtCurrency::FromFloat(0.1L));
  lSymbols.AddSymbol(lSymbol);  // never updates an existing row
  lSymbol.SetSymbol("");
  lSymbols.AddSymbol(lSymbol);
  ASSERT_TRUE(lSymbols.CDSSymbols().FindKey(std::string("BTCUSDT")));
  // The 0.01 tick is stored as raw 100, and the second add with 0.1 left it unchanged.
  EXPECT_EQ(lSymbols.CDSSymbols().FieldByName("TICK_SIZE").AsCurrency().Raw, 100);
  EXPECT_EQ(lSymbols.CDSSymbols().RecordCount(), 1);

  auto& lOrders = GetTraderDataOrders();
  TqmtTraderOrder lOrder;
  lOrder.SetId("o1");
  lOrder.SetSymbol("BTCUSDT");
  lOrder.SetOrderType("LIMIT");
  lOrder.SetOrderSide("BUY");
  lOrder.SetOrderStatus("NEW");
  lOrder.SetPrice(26000);
  lOrder.SetSize(0.5L);
  lOrder.SetDateTime(46000.25);
  lOrders.UpdateOrder(lOrder);
  lOrder.SetSymbol("ETHUSDT");  // an existing order keeps its first symbol
  lOrder.SetOrderStatus("FILLED");
  lOrder.SetOrderType("MARKET");
  lOrder.SetPrice(26001);
  lOrders.UpdateOrder(lOrder);
  lOrder.SetId("o2");
  lOrder.SetSymbol("");  // skipped: the symbol, not the id, decides
  lOrders.UpdateOrder(lOrder);
  auto& lTable = lOrders.CDSOpenOrders();
  ASSERT_TRUE(lTable.FindKey(std::string("o1")));
  EXPECT_EQ(lTable.FieldByName("SYMBOL").AsString(), "BTCUSDT");
  // Status, type and price follow the latest update, while the symbol stays BTCUSDT.
  EXPECT_EQ(lTable.FieldByName("ORDER_STATUS").AsString(), "FILLED");
  EXPECT_EQ(lTable.FieldByName("ORDER_TYPE").AsString(), "MARKET");
  EXPECT_EQ(lTable.FieldByName("PRICE").AsExtended(), 26001);
  EXPECT_EQ(lTable.RecordCount(), 1);

  TqmtTraderBalance lBalance;
  lBalance.SetSymbol("USDT");
  lBalance.SetWalletBalance(1000.5L);
  GetTraderDataBalance().UpdateBalance(lBalance);
  ASSERT_TRUE(GetTraderDataBalance().CDSBalance().FindKey(std::string("USDT")));
  EXPECT_EQ(GetTraderDataBalance().CDSBalance().FieldByName("WALLET_BALANCE").AsExtended(), 1000.5L);

  TqmtTraderPosition lPosition;
  lPosition.SetSymbol("BTCUSDT");
  lPosition.SetPosition(-0.25L);
  GetTraderDataPosition().UpdatePosition(lPosition);
  EXPECT_EQ(Column(GetTraderDataPosition().CDSPosition(), "POSITION"), "-0.25 ");
}

// The exchange's time of each state decides: an older one is dropped, the same moment said again is
// nothing new, but a change in place at the same millisecond (a new price or size, the status and fill
// unchanged) is shown.
TEST_F(TraderData, OrdersFollowTheExchangesTimeAndTakeAChangeInPlace) {
  auto& lOrders = GetTraderDataOrders();
  auto lState = [](long double aPrice, long double aSize, std::int64_t aTime) {
    TqmtTraderOrder o;
    o.SetId("o1"), o.SetSymbol("BTCUSDT"), o.SetOrderType("LIMIT"), o.SetOrderSide("BUY"), o.SetOrderStatus("NEW");
    o.SetPrice(aPrice), o.SetSize(aSize), o.SetUpdateTime(aTime);
    return o;
  };
  // UpdateOrder returns whether the table changed.
  EXPECT_TRUE(lOrders.UpdateOrder(lState(20000, 1, 1000)));
  EXPECT_FALSE(lOrders.UpdateOrder(lState(20000, 1, 1000))) << "said again";
  // Same millisecond 1000, but the price and size differ, so this update is taken.
  EXPECT_TRUE(lOrders.UpdateOrder(lState(21000, 2, 1000))) << "changed in place within the same millisecond";
  // Time 999 is before 1000, so this update is dropped even though its values differ.
  EXPECT_FALSE(lOrders.UpdateOrder(lState(20000, 1, 999))) << "older";
  auto& lTable = lOrders.CDSOpenOrders();
  ASSERT_TRUE(lTable.FindKey(std::string("o1")));
  EXPECT_EQ(lTable.FieldByName("PRICE").AsExtended(), 21000);
  EXPECT_EQ(lTable.FieldByName("SIZE").AsExtended(), 2);
}

TEST_F(TraderData, LogOnlyWhileEnabledInTimeOrder) {
  auto& lLog = GetTraderDataLog();
  // Logging is off by default, so this message leaves no row.
  lLog.Log("dropped");
  EXPECT_EQ(lLog.CDSLog().RecordCount(), 0);
  lLog.SetEnabled(true);
  for (int i = 0; i < 50; ++i) lLog.Log("m" + std::to_string(i));
  // Writes 3000 characters, more than the 2048 the message column holds.
  lLog.Log(std::string(3000, 'y'));
  auto lCursor = lLog.CDSLog().CloneCursor();
  int i = 0;
  double lLast = 0;
  for (lCursor->First(); !lCursor->Eof(); lCursor->Next(), ++i) {
    EXPECT_EQ(lCursor->FieldByName("LOG_TYPE").AsInteger(), 0);
    // Dates never decrease along the table's order.
    EXPECT_GE(lCursor->FieldByName("LOG_DATE").AsDateTime(), lLast);
    lLast = lCursor->FieldByName("LOG_DATE").AsDateTime();
    if (i < 50) {
      EXPECT_EQ(lCursor->FieldByName("LOG_MESSAGE").AsString(), "m" + std::to_string(i)) << "same-time rows stay in order";
    } else {
      EXPECT_EQ(lCursor->FieldByName("LOG_MESSAGE").AsString().size(), 2048u) << "cut to the column's size";
    }
  }
  // Fifty short messages plus the long one make 51 rows.
  EXPECT_EQ(i, 51);
}

TEST_F(TraderData, RestartKeepsStoredTablesAndEmptiesTheOthers) {
  GetTraderDataTicker().UpdateTicker(Ticker("BTCUSDT", 27000.12345678L));
  GetTraderDataTicker().UpdateTicker(Ticker("ETHUSDT", 1.0L / 3.0L));
  TqmtTraderSymbol lSymbol;
  lSymbol.SetSymbol("BTCUSDT");
  lSymbol.SetTickSize(TqmtCurrency::FromFloat(0.01L));
  lSymbol.SetTimeStart(0.375);
  GetTraderDataSymbols().AddSymbol(lSymbol);
  TqmtTraderOrder lOrder;
  lOrder.SetId("o1");
  lOrder.SetSymbol("BTCUSDT");
  GetTraderDataOrders().UpdateOrder(lOrder);
  TqmtTraderBalance lBalance;
  lBalance.SetSymbol("USDT");
  GetTraderDataBalance().UpdateBalance(lBalance);
  TqmtTraderPosition lPosition;
  lPosition.SetSymbol("BTCUSDT");
  GetTraderDataPosition().UpdatePosition(lPosition);
  GetTraderDataLog().SetEnabled(true);
  GetTraderDataLog().Log("x");

  // Nothing has been written to disk before freeing.
  EXPECT_FALSE(std::filesystem::exists(FDir / "db"));
  FreeTraderData();  // exit: the missing folder is made rather than losing the watch list
  EXPECT_TRUE(std::filesystem::exists(FDir / "db" / "qmtTicker.db"));
  EXPECT_TRUE(std::filesystem::exists(FDir / "db" / "qmtSymbols.db"));
  // Open orders get no file, while the ticker and symbol tables do.
  EXPECT_FALSE(std::filesystem::exists(FDir / "db" / "qmtOpenOrders.db"));

  auto& lTicker = GetTraderDataTicker().CDSTicker();
  ASSERT_TRUE(lTicker.FindKey(std::string("ETHUSDT")));
  // 1/3 comes back exactly, so the value survives the save and load at full long double precision.
  EXPECT_EQ(lTicker.FieldByName("PRICE").AsExtended(), 1.0L / 3.0L);
  EXPECT_EQ(lTicker.FieldByName("BID").AsExtended(), 1.0L / 3.0L - 0.01L);
  ASSERT_TRUE(lTicker.FindKey(std::string("BTCUSDT")));
  EXPECT_EQ(lTicker.FieldByName("PRICE").AsExtended(), 27000.12345678L);
  auto& lSymbols = GetTraderDataSymbols().CDSSymbols();
  ASSERT_TRUE(lSymbols.FindKey(std::string("BTCUSDT")));
  EXPECT_EQ(lSymbols.FieldByName("TICK_SIZE").AsCurrency().Raw, 100);
  EXPECT_EQ(lSymbols.FieldByName("TIME_START").AsDateTime(), 0.375);
  // Orders, balances, positions and the log all come back empty, and logging is off again.
  EXPECT_EQ(GetTraderDataOrders().CDSOpenOrders().RecordCount(), 0);
  EXPECT_EQ(GetTraderDataBalance().CDSBalance().RecordCount(), 0);
  EXPECT_EQ(GetTraderDataPosition().CDSPosition().RecordCount(), 0);
  EXPECT_EQ(GetTraderDataLog().CDSLog().RecordCount(), 0);
  EXPECT_FALSE(GetTraderDataLog().Enabled());

  // Rows written after the load go on where the file left off.
  GetTraderDataTicker().UpdateTicker(Ticker("ADAUSDT", 0.25L));
  // ADAUSDT sorts ahead of the loaded rows by key.
  EXPECT_EQ(Column(GetTraderDataTicker().CDSTicker(), "SYMBOL"), "ADAUSDT BTCUSDT ETHUSDT ");
}

TEST_F(TraderData, CloneCursorsByGridId) {
  auto& lOrders = GetTraderDataOrders();
  auto& lOpen = lOrders.NewCloneCursor("open");
  auto& lHistory = lOrders.NewCloneCursor("history");
  // This grid's filter keeps BTCUSDT orders that are neither FILLED nor CANCELED.
  lOpen.SetFilter("SYMBOL = 'BTCUSDT' AND (ORDER_STATUS <> 'FILLED' and ORDER_STATUS <> 'CANCELED')");
  lOpen.SetFiltered(true);
  // Grid cursors carry a four-decimal display format on the price field.
  EXPECT_EQ(lOpen.DisplayFormat("PRICE"), "0.0000");
  TqmtTraderOrder lOrder;
  lOrder.SetSymbol("BTCUSDT");
  for (const char* lStatus : {"NEW", "FILLED"}) {
    lOrder.SetId(std::string("id-") + lStatus);
    lOrder.SetOrderStatus(lStatus);
    lOrders.UpdateOrder(lOrder);
  }
  // Of id-NEW and id-FILLED, only the NEW order passes the filter.
  EXPECT_EQ(lOpen.RecordCount(), 1);
  lOrders.DeleteCloneCursor("open");
  // An unknown grid id is ignored.
  lOrders.DeleteCloneCursor("unknown");
  EXPECT_EQ(lHistory.RecordCount(), 2) << "another grid's cursor is unaffected";
}

// A symbol taken off the watch list while its tickers are still on the way: deleting its row
// must not be undone by the next ticker (the row would be saved and subscribed again).
TEST_F(TraderData, UnwatchedSymbolIsNotWrittenBack) {
  TqmtTraderData_Ticker& t = GetTraderDataTicker();
  t.UpdateTicker(Ticker("BTCUSDT", 100));
  t.UpdateTicker(Ticker("ETHUSDT", 10));
  // Unwatch is called before the row is deleted, so tickers still on the way are refused.
  t.Unwatch("ETHUSDT");
  auto c = t.CDSTicker().CloneCursor();
  ASSERT_TRUE(c->FindKey(std::string("ETHUSDT")));
  c->Delete();
  t.UpdateTicker(Ticker("ETHUSDT", 11));  // in flight
  t.UpdateTicker(Ticker("BTCUSDT", 101));
  EXPECT_EQ(Column(t.CDSTicker(), "SYMBOL"), "BTCUSDT ");
  EXPECT_EQ(Column(t.CDSTicker(), "PRICE"), "101 ");
  t.Watch("ETHUSDT");  // added again by the user
  t.UpdateTicker(Ticker("ETHUSDT", 12));
  // After Watch, the symbol's next ticker adds its row again.
  EXPECT_EQ(Column(t.CDSTicker(), "SYMBOL"), "BTCUSDT ETHUSDT ");
}
