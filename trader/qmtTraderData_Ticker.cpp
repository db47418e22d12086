/*
 * Holds the latest ticker of each watched symbol as one row keyed by SYMBOL. UpdateTicker writes a
 * ticker through DoUpdate under FWriteLock and swallows any exception. Unwatch, Watch and
 * ResetWatch edit FUnwatched, the symbols whose tickers are dropped, under that same lock, so once
 * Unwatch returns no write for the symbol is running and none can start. The first write caches
 * the field positions in members, so later writes skip the name lookups.
 */
#include "qmtTraderData_Ticker.h"

#include "qmtTraderDataRegistry.h"

void TqmtTraderData_Ticker::DoCreateFields(TqmtDataSet& aTable) {
  aTable.AddField("SYMBOL", TFieldType::ftString, 50);
  for (const char* lName : {"OPEN", "HIGH", "LOW", "BID", "ASK", "PRICE", "SIZE", "CHANGE", "QUOTE_VOLUME"})
    aTable.AddField(lName, TFieldType::ftExtended);
  aTable.AddField("RAW", TFieldType::ftMemo);
  aTable.SetKeyField("SYMBOL");
}

void TqmtTraderData_Ticker::DoFormatFields(TqmtDataSet& aDataSet) {
  for (const char* lName : {"OPEN", "HIGH", "LOW", "BID", "ASK", "PRICE", "SIZE"})
    aDataSet.SetDisplayFormat(lName, "0.0000");
  // The change is a percentage, shown with two decimals.
  aDataSet.SetDisplayFormat("CHANGE", "0.00");
  // Quote volume: thousands separators and no decimals.
  aDataSet.SetDisplayFormat("QUOTE_VOLUME", "#,##0");
}

void TqmtTraderData_Ticker::UpdateTicker(const TqmtTraderTicker& aTicker) {
  try {
    DoUpdate(aTicker);
  } catch (...) {
    // Writers report nothing.
  }
}

void TqmtTraderData_Ticker::DoUpdate(const TqmtTraderTicker& aTicker) {
  // An empty symbol has no key to store it under.
  if (aTicker.Symbol().empty()) return;
  std::lock_guard lGuard(FWriteLock);
  // Checked under the lock Unwatch takes: a ticker for an unwatched symbol is dropped even when it
  // was received before Unwatch ran. The empty() test skips hashing the symbol when nothing is
  // held back.
  if (!FUnwatched.empty() && FUnwatched.count(aTicker.Symbol())) return;
  Upsert(aTicker.Symbol(), [&](TqmtDataSet& t, bool) {
    // Field positions looked up once; they do not change for the life of the table.
    if (FOpen < 0 || FSize >= t.FieldCount()) {
      FOpen = t.FindFieldIndex("OPEN"), FHigh = t.FindFieldIndex("HIGH"), FLow = t.FindFieldIndex("LOW");
      FBid = t.FindFieldIndex("BID"), FAsk = t.FindFieldIndex("ASK"), FPrice = t.FindFieldIndex("PRICE");
      FSize = t.FindFieldIndex("SIZE"), FChange = t.FindFieldIndex("CHANGE");
      FQuoteVolume = t.FindFieldIndex("QUOTE_VOLUME");
    }
    t.Fields(FOpen).SetAsExtended(aTicker.Open());
    t.Fields(FHigh).SetAsExtended(aTicker.High());
    t.Fields(FLow).SetAsExtended(aTicker.Low());
    t.Fields(FBid).SetAsExtended(aTicker.Bid());
    t.Fields(FAsk).SetAsExtended(aTicker.Ask());
    t.Fields(FPrice).SetAsExtended(aTicker.Price());
    t.Fields(FSize).SetAsExtended(aTicker.Size());
    t.Fields(FChange).SetAsExtended(aTicker.ChangePercent());
    t.Fields(FQuoteVolume).SetAsExtended(aTicker.QuoteVolume());
  });
}

void TqmtTraderData_Ticker::Unwatch(const std::string& aSymbol) {
  std::lock_guard lGuard(FWriteLock);
  // Only this set changes; a row the symbol already has stays in the table.
  FUnwatched.insert(aSymbol);
}

void TqmtTraderData_Ticker::ResetWatch() {
  std::lock_guard lGuard(FWriteLock);
  FUnwatched.clear();
}

void TqmtTraderData_Ticker::Watch(const std::string& aSymbol) {
  std::lock_guard lGuard(FWriteLock);
  FUnwatched.erase(aSymbol);
}

// Returns the object in the registry's ticker slot, passing a factory that makes one.
TqmtTraderData_Ticker& GetTraderDataTicker() {
  return static_cast<TqmtTraderData_Ticker&>(
      TraderDataInstance(kSlotTicker, [] { return std::make_unique<TqmtTraderData_Ticker>(); }));
}
