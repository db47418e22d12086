/*
 * Keeps the orders table: one row per order keyed by ID, with grid display formats, a writer that
 * merges each reported order state into its row, and a read of the open orders. UpdateOrder wraps
 * DoUpdate, which under FWriteLock compares the incoming state with the row already there, drops
 * it when it is older or says nothing new, and otherwise writes it through Upsert. OpenOrders
 * reads the rows through the same writer cursor and lock. GetTraderDataOrders hands out the one
 * process-wide instance from the registry, made and loaded on first call.
 */
#include "qmtTraderData_Orders.h"

#include "qmtTraderDataRegistry.h"

void TqmtTraderData_Orders::DoCreateFields(TqmtDataSet& aTable) {
  aTable.AddField("ID", TFieldType::ftString, 50);
  aTable.AddField("SYMBOL", TFieldType::ftString, 50);
  aTable.AddField("DATE_TIME", TFieldType::ftDateTime);
  aTable.AddField("ORDER_TYPE", TFieldType::ftString, 20);
  aTable.AddField("ORDER_SIDE", TFieldType::ftString, 20);
  aTable.AddField("PRICE", TFieldType::ftExtended);
  aTable.AddField("SIZE", TFieldType::ftExtended);
  aTable.AddField("ORDER_STATUS", TFieldType::ftString, 20);
  aTable.AddField("FILLED", TFieldType::ftExtended);
  aTable.AddField("STOP_PRICE", TFieldType::ftExtended);
  aTable.AddField("AVG_PRICE", TFieldType::ftExtended);
  aTable.AddField("UPDATE_TIME", TFieldType::ftExtended);
  aTable.AddField("CALLBACK_RATE", TFieldType::ftExtended);
  aTable.AddField("REDUCE_ONLY", TFieldType::ftString, 4);
  aTable.AddField("LIST_ID", TFieldType::ftString, 24);
  aTable.AddField("RAW", TFieldType::ftMemo);
  aTable.SetKeyField("ID");
}

void TqmtTraderData_Orders::DoFormatFields(TqmtDataSet& aDataSet) {
  aDataSet.SetDisplayFormat("PRICE", "0.0000");
  aDataSet.SetDisplayFormat("SIZE", "0.0000");
  aDataSet.SetDisplayFormat("FILLED", "0.0000");
  aDataSet.SetDisplayFormat("STOP_PRICE", "0.0000");
  aDataSet.SetDisplayFormat("AVG_PRICE", "0.0000");
  aDataSet.SetDisplayFormat("UPDATE_TIME", "0");
  aDataSet.SetDisplayFormat("CALLBACK_RATE", "0.##");
}

// Statuses after which an order changes no more; "NOT_FOUND" is what a look-up answers when the
// exchange does not have the order.
bool TqmtTraderData_Orders::FinalStatus(std::string_view s) {
  return s == "FILLED" || s == "CANCELED" || s == "EXPIRED" || s == "EXPIRED_IN_MATCH" || s == "REJECTED" ||
         s == "TRIGGERED" || s == "FINISHED" || s == "NOT_FOUND";
}

// Any exception from the table is swallowed and reads as false, the same answer as an update
// judged stale.
bool TqmtTraderData_Orders::UpdateOrder(const TqmtTraderOrder& aOrder) {
  try {
    return DoUpdate(aOrder);
  } catch (...) {
    // Writers report nothing.
    return false;
  }
}

bool TqmtTraderData_Orders::DoUpdate(const TqmtTraderOrder& aOrder) {
  // A state with no symbol is never written, so every row has a SYMBOL.
  if (aOrder.Symbol().empty()) return false;
  std::lock_guard lGuard(FWriteLock);
  TqmtDataSet& lTable = Writer();
  if (lTable.FindKey(aOrder.Id())) {
    // UPDATE_TIME is stored as an extended, so it is cast back to an integer for the comparisons
    // below; 0 means no time known.
    const auto lShownTime = static_cast<std::int64_t>(lTable.FieldByName("UPDATE_TIME").AsExtended());
    const std::string lShown = lTable.FieldByName("ORDER_STATUS").AsString();
    const long double lFilled = lTable.FieldByName("FILLED").AsExtended();
    if (aOrder.UpdateTime() != 0 && lShownTime != 0) {
      // Example: row at 1000 and incoming state at 990: the incoming state is older and is
      // dropped.
      if (aOrder.UpdateTime() < lShownTime) return false;
      // Same time: written only when it changes status, fill, price, size or adds a callback,
      // trigger or reduce-only.
      if (aOrder.UpdateTime() == lShownTime) {
        // The same moment said again is nothing new; a change in place (the futures' modify) keeps
        // status and fill but has a new price or size, and may come within the same millisecond.
        const bool lSamePrice = aOrder.Price() == 0 || aOrder.Price() == lTable.FieldByName("PRICE").AsExtended();
        const bool lSameSize = aOrder.Size() == 0 || aOrder.Size() == lTable.FieldByName("SIZE").AsExtended();
        // An answer may say what the event left out (the callback, the trigger, reduce-only).
        const bool lNothingAdded = (aOrder.CallbackRate() == 0 || aOrder.CallbackRate() == lTable.FieldByName("CALLBACK_RATE").AsExtended()) &&
                                   (aOrder.StopPrice() == 0 || aOrder.StopPrice() == lTable.FieldByName("STOP_PRICE").AsExtended()) &&
                                   (!aOrder.ReduceOnly() || lTable.FieldByName("REDUCE_ONLY").AsString() == "yes");
        // A price or size of 0 counts as the same, since such a state says nothing of them.
        if (lShown == aOrder.OrderStatus() && lFilled == aOrder.Filled() && lSamePrice && lSameSize && lNothingAdded) return false;
        // Example: row FILLED at 1000, incoming NEW at 1000: a final status is never undone within
        // the same moment.
        if (FinalStatus(lShown) && !FinalStatus(aOrder.OrderStatus())) return false;
        // Trades of one match share its time: less filled is an earlier step of it.
        if (aOrder.Filled() < lFilled) return false;
      }
    }
    // A state with no time of its own never undoes a final one.
    if (aOrder.UpdateTime() == 0 && FinalStatus(lShown) && !FinalStatus(aOrder.OrderStatus())) return false;
  }
  // Upsert edits the row found by key or inserts one with it; aNew is true on insert, when every
  // column is set, zeros included.
  Upsert(aOrder.Id(), [&](TqmtDataSet& t, bool aNew) {
    if (aNew) t.FieldByName("SYMBOL").SetAsString(aOrder.Symbol());
    t.FieldByName("DATE_TIME").SetAsDateTime(aOrder.DateTime());
    t.FieldByName("ORDER_TYPE").SetAsString(aOrder.OrderType());
    t.FieldByName("ORDER_SIDE").SetAsString(aOrder.OrderSide());
    // A state that says nothing of price or size (a look-up's bare status) keeps what is shown.
    if (aNew || aOrder.Price() != 0) t.FieldByName("PRICE").SetAsExtended(aOrder.Price());
    if (aNew || aOrder.Size() != 0) t.FieldByName("SIZE").SetAsExtended(aOrder.Size());
    t.FieldByName("ORDER_STATUS").SetAsString(aOrder.OrderStatus());
    if (aNew || aOrder.Filled() != 0) t.FieldByName("FILLED").SetAsExtended(aOrder.Filled());
    if (aNew || aOrder.StopPrice() != 0) t.FieldByName("STOP_PRICE").SetAsExtended(aOrder.StopPrice());
    if (aNew || aOrder.AveragePrice() != 0) t.FieldByName("AVG_PRICE").SetAsExtended(aOrder.AveragePrice());
    // UPDATE_TIME is only ever moved by a state that carries a time, so a bare status never erases
    // the time used above.
    if (aOrder.UpdateTime() != 0) t.FieldByName("UPDATE_TIME").SetAsExtended(static_cast<long double>(aOrder.UpdateTime()));
    if (aNew || aOrder.CallbackRate() != 0) t.FieldByName("CALLBACK_RATE").SetAsExtended(aOrder.CallbackRate());
    // Reduce-only is only set here, never cleared on an existing row: a later state without it
    // leaves "yes".
    if (aNew || aOrder.ReduceOnly()) t.FieldByName("REDUCE_ONLY").SetAsString(aOrder.ReduceOnly() ? "yes" : "");
    if (aNew || !aOrder.ListId().empty()) t.FieldByName("LIST_ID").SetAsString(aOrder.ListId());
  });
  return true;
}

// Returns open orders of aSymbol, or of every symbol when aSymbol is empty; reads raw row values
// rather than moving field by field.
std::vector<TqmtTraderData_Orders::TOpen> TqmtTraderData_Orders::OpenOrders(std::string_view aSymbol) {
  std::vector<TOpen> lOpen;
  std::lock_guard lGuard(FWriteLock);
  TqmtDataSet& t = Writer();
  const int lId = t.FindFieldIndex("ID"), lSymbol = t.FindFieldIndex("SYMBOL"), lType = t.FindFieldIndex("ORDER_TYPE"),
            lStatus = t.FindFieldIndex("ORDER_STATUS"), lSide = t.FindFieldIndex("ORDER_SIDE"), lPrice = t.FindFieldIndex("PRICE"),
            lStop = t.FindFieldIndex("STOP_PRICE"), lSize = t.FindFieldIndex("SIZE"), lFilled = t.FindFieldIndex("FILLED"),
            lList = t.FindFieldIndex("LIST_ID");
  for (const TqmtRowRef& r : t.Rows()) {
    const auto& v = *r.Values;
    const std::string lState = TqmtField::ValueToText(v[lStatus]);
    // Rows with a final status and rows marked "UNKNOWN" are both left out.
    if (FinalStatus(lState) || lState == "UNKNOWN") continue;
    TOpen o{TqmtField::ValueToText(v[lId]), TqmtField::ValueToText(v[lSymbol]), TqmtField::ValueToText(v[lType]),
            TqmtField::ValueToText(v[lSide])};
    // The symbol filter runs after the texts are read, so every row costs the same.
    if (!aSymbol.empty() && o.Symbol != aSymbol) continue;
    o.Price = TqmtField::ValueToExtended(v[lPrice]);
    o.StopPrice = TqmtField::ValueToExtended(v[lStop]);
    o.Size = TqmtField::ValueToExtended(v[lSize]);
    o.Filled = TqmtField::ValueToExtended(v[lFilled]);
    o.Status = lState;
    o.ListId = TqmtField::ValueToText(v[lList]);
    lOpen.push_back(std::move(o));
  }
  return lOpen;
}

// Slot kSlotOrders: the factory runs only when the slot is empty, and LoadTable runs then too.
TqmtTraderData_Orders& GetTraderDataOrders() {
  return static_cast<TqmtTraderData_Orders&>(
      TraderDataInstance(kSlotOrders, [] { return std::make_unique<TqmtTraderData_Orders>(); }));
}
