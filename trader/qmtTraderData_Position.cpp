/*
 * Holds the account's positions as one row per symbol in a table keyed by SYMBOL, with the amounts
 * as extended numbers and the margin type as text. DoCreateFields lays out the columns and
 * DoFormatFields sets their display formats, partly by market. UpdatePosition writes a position
 * record into its row under FWriteLock through DoUpdate and swallows any exception.
 * GetTraderDataPosition returns the object in the registry's position slot, passing a factory that
 * makes one.
 */
#include "qmtTraderData_Position.h"

#include "qmtTraderDataRegistry.h"

void TqmtTraderData_Position::DoCreateFields(TqmtDataSet& aTable) {
  aTable.AddField("SYMBOL", TFieldType::ftString, 50);
  for (const char* lName : {"POSITION", "ENTRY_PRICE", "MARKET_PRICE", "UNREALIZED_PROFIT", "LIQUIDATION_PRICE", "LEVERAGE"})
    aTable.AddField(lName, TFieldType::ftExtended);
  aTable.AddField("MARGIN_TYPE", TFieldType::ftString, 20);
  aTable.AddField("RAW", TFieldType::ftMemo);
  // DoUpdate hands the position's Symbol to Upsert as this key, so each symbol has one row that
  // later updates overwrite.
  aTable.SetKeyField("SYMBOL");
}

void TqmtTraderData_Position::DoFormatFields(TqmtDataSet& aDataSet) {
  for (const char* lName : {"POSITION", "ENTRY_PRICE", "MARKET_PRICE", "UNREALIZED_PROFIT", "LIQUIDATION_PRICE"})
    aDataSet.SetDisplayFormat(lName, "0.0000");
  // Coin-margined: whole contracts, and a profit in the coin, whose amounts are small.
  if (GetTraderDataMarket() == "COINM") {
    aDataSet.SetDisplayFormat("POSITION", "0");
    aDataSet.SetDisplayFormat("UNREALIZED_PROFIT", "0.00000000");
  }
  // Leverage shows as a whole number: 20 reads "20".
  aDataSet.SetDisplayFormat("LEVERAGE", "0");
}

void TqmtTraderData_Position::UpdatePosition(const TqmtTraderPosition& aPosition) {
  try {
    DoUpdate(aPosition);
  } catch (...) {
    // Writers report nothing.
  }
}

void TqmtTraderData_Position::DoUpdate(const TqmtTraderPosition& aPosition) {
  // An empty symbol has no key to store it under.
  if (aPosition.Symbol().empty()) return;
  std::lock_guard lGuard(FWriteLock);
  // The new-row flag is ignored: a new row and an existing one get the same fields. RAW is not
  // written here.
  Upsert(aPosition.Symbol(), [&](TqmtDataSet& t, bool) {
    t.FieldByName("POSITION").SetAsExtended(aPosition.Position());
    t.FieldByName("ENTRY_PRICE").SetAsExtended(aPosition.EntryPrice());
    t.FieldByName("MARKET_PRICE").SetAsExtended(aPosition.MarketPrice());
    t.FieldByName("UNREALIZED_PROFIT").SetAsExtended(aPosition.UnRealizedProfit());
    t.FieldByName("LIQUIDATION_PRICE").SetAsExtended(aPosition.LiquidationPrice());
    t.FieldByName("LEVERAGE").SetAsExtended(aPosition.Leverage());
    t.FieldByName("MARGIN_TYPE").SetAsString(aPosition.MarginType());
  });
}

TqmtTraderData_Position& GetTraderDataPosition() {
  return static_cast<TqmtTraderData_Position&>(
      TraderDataInstance(kSlotPosition, [] { return std::make_unique<TqmtTraderData_Position>(); }));
}
