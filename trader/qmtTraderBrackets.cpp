/*
 * Keeps the book of futures brackets, linking each entry order to the take-profit and stop-loss
 * legs it needs once it fills, and writes it to a JSON file. Each public mutator takes FLock,
 * folds one report from the exchange into a bracket or leg, and then calls Finish. Finish runs
 * Settle over every bracket, turning the rules into Place and Cancel actions and dropping finished
 * brackets, and saves before returning. Deferred reports (aDefer, aTakeUp) only save; Evaluate
 * decides on them later. FPositions holds the last known amounts, which both OnPosition and
 * OnOrder use to tell a flat position from a lost leg.
 */
#include "qmtTraderBrackets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qmtIniFile.h"
#include "qmtJSON.h"
#include "qmtTraderHelpers.h"

namespace {

// Quantities compare within the exchange's smallest steps' rounding.
constexpr long double kEps = 1e-12L;

// Statuses after which nothing changes; REFUSED is the local mark set by OnLegRefused, not an
// exchange status.
bool Final(const std::string& s) {
  return s == "FILLED" || s == "CANCELED" || s == "EXPIRED" || s == "EXPIRED_IN_MATCH" || s == "REJECTED" || s == "FINISHED" ||
         s == "NOT_FOUND" || s == "REFUSED";
}
// A leg that fired: its trigger was reached (the real order placed, filling or filled).
bool Fired(const std::string& s) {
  // TRIGGERING and PARTIALLY_FILLED are not Final, so a fired leg may still count as Live.
  return s == "TRIGGERING" || s == "TRIGGERED" || s == "FINISHED" || s == "FILLED" || s == "PARTIALLY_FILLED";
}
// Gone without firing.
bool Gone(const std::string& s) {
  // REFUSED is left out; callers that mean it test it separately.
  return s == "CANCELED" || s == "EXPIRED" || s == "EXPIRED_IN_MATCH" || s == "REJECTED" || s == "NOT_FOUND";
}

// Escapes quotes and backslashes and drops control characters, so a newline in a text is lost
// rather than escaped; a"b becomes "a\"b".
std::string Quoted(const std::string& aText) {
  std::string r = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') r += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    r += c;
  }
  return r + "\"";
}

// A missing field reads as an empty string.
std::string Str(const TqmtObjectJSON* aNode) { return aNode ? std::string(aNode->ValueView()) : std::string(); }
// A missing, empty or unparsable value reads as 0; for a trigger, 0 means no such leg.
long double Num(const TqmtObjectJSON* aNode) {
  try {
    return aNode && !aNode->ValueView().empty() ? TraderStrToFloat(aNode->ValueView()) : 0;
  } catch (const EConvertError&) {
    return 0;
  }
}
// Only the literal true counts; Save writes booleans unquoted, so they round-trip.
bool Flag(const TqmtObjectJSON* aNode) { return aNode && aNode->ValueView() == "true"; }

const char* LegName(bool aTakeProfit) { return aTakeProfit ? "take-profit" : "stop-loss"; }

}  // namespace

// A leg with status "" (sent, no word yet) counts as live, so it is not placed twice.
bool TqmtBracketLeg::Live() const { return !Cancelling && !Final(Status); }
bool TqmtBracketLeg::Ended() const { return Final(Status); }

// Returns the newest live leg's size, not a sum: with live take-profit legs of 0.2 and then 0.5,
// the result is 0.5.
long double TqmtBracket::Covered(bool aTakeProfit) const {
  for (auto it = Legs.rbegin(); it != Legs.rend(); ++it)
    if (it->TakeProfit == aTakeProfit && it->Live()) return it->Size;
  return 0;
}

// A trigger of 0 is left out; with both at 0 the text is empty.
std::string TqmtBracket::LegsText() const {
  std::string t;
  if (TakeProfit > 0) t = "take-profit " + TraderNumberText(TakeProfit);
  if (StopLoss > 0) t += std::string(TakeProfit > 0 ? ", " : "") + "stop-loss " + TraderNumberText(StopLoss);
  return t;
}

// Moves the elements, so aOther's entries are left moved-from.
void TqmtBracketActions::Append(TqmtBracketActions&& o) {
  for (auto& p : o.Place) Place.push_back(std::move(p));
  for (auto& c : o.Cancel) Cancel.push_back(std::move(c));
  for (auto& n : o.Notes) Notes.push_back(std::move(n));
  for (auto& l : o.Alarms) Alarms.push_back(std::move(l));
  for (auto& l : o.Ended) Ended.push_back(std::move(l));
}

// ---- the file -------------------------------------------------------------------------------------

void TqmtTraderBrackets::Open(const std::string& aFileName) {
  // Both tables are emptied before reading, so a missing file or an empty name leaves an empty
  // book and raises nothing.
  std::lock_guard g(FLock);
  FFileName = aFileName;
  FBrackets.clear();
  FPositions.clear();
  if (aFileName.empty() || !std::filesystem::exists(aFileName)) return;
  std::ifstream lIn(aFileName, std::ios::binary);
  if (!lIn) throw Exception("Cannot read the brackets file " + aFileName);
  std::stringstream lText;
  lText << lIn.rdbuf();
  TqmtJSON lDocument;
  lDocument.Read(lText.str());
  const TqmtObjectJSON* lList = lDocument.Find("brackets");
  // The root must hold a "brackets" list.
  if (!lList) throw Exception("The brackets file " + aFileName + " is not one this program wrote");
  for (int i = 0; i < lList->Count(); ++i) {
    const TqmtObjectJSON* n = lList->At(i);
    TqmtBracket b;
    b.Id = Str(n->Find("id"));
    b.Symbol = Str(n->Find("symbol"));
    // Any side other than SELL loads as a buy.
    b.Side = Str(n->Find("side")) == "SELL" ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
    b.Size = Num(n->Find("size"));
    b.TakeProfit = Num(n->Find("takeProfit"));
    b.StopLoss = Num(n->Find("stopLoss"));
    b.Entry = Str(n->Find("entry"));
    b.EntryAlgo = Flag(n->Find("entryAlgo"));
    b.EntryOrderId = Str(n->Find("entryOrderId"));
    b.EntryStatus = Str(n->Find("entryStatus"));
    b.EntryEnded = Flag(n->Find("entryEnded"));
    b.Filled = Num(n->Find("filled"));
    b.Closed = Num(n->Find("closed"));
    b.Done = Flag(n->Find("done"));
    b.Alarm = Str(n->Find("alarm"));
    // The creation time is read through Num as a long double and then cast back to milliseconds.
    b.CreatedMs = static_cast<std::int64_t>(Num(n->Find("created")));
    if (const TqmtObjectJSON* lLegs = n->Find("legs"))
      for (int k = 0; k < lLegs->Count(); ++k) {
        const TqmtObjectJSON* l = lLegs->At(k);
        TqmtBracketLeg leg;
        leg.Id = Str(l->Find("id"));
        leg.TakeProfit = Flag(l->Find("takeProfit"));
        leg.Size = Num(l->Find("size"));
        leg.Status = Str(l->Find("status"));
        leg.Cancelling = Flag(l->Find("cancelling"));
        // Legs without an id are dropped, and so are brackets without an id or symbol (below).
        if (!leg.Id.empty()) b.Legs.push_back(leg);
      }
    if (!b.Id.empty() && !b.Symbol.empty()) FBrackets.push_back(std::move(b));
  }
}

// Callers hold FLock. Numbers are written as quoted text that Num parses back, and booleans as
// bare true or false that Flag reads.
void TqmtTraderBrackets::Save() const {
  if (FFileName.empty()) return;
  // No brackets and no file: nothing to write (a sign-in without brackets leaves no file behind).
  if (FBrackets.empty() && !std::filesystem::exists(FFileName)) return;
  std::string t = "{\"brackets\":[";
  for (std::size_t i = 0; i < FBrackets.size(); ++i) {
    const TqmtBracket& b = FBrackets[i];
    t += i ? ",\n" : "\n";
    t += "{\"id\":" + Quoted(b.Id) + ",\"symbol\":" + Quoted(b.Symbol) + ",\"side\":" + Quoted(TraderSideText(b.Side)) +
         ",\"size\":" + Quoted(TraderNumberText(b.Size)) + ",\"takeProfit\":" + Quoted(TraderNumberText(b.TakeProfit)) +
         ",\"stopLoss\":" + Quoted(TraderNumberText(b.StopLoss)) + ",\"entry\":" + Quoted(b.Entry) +
         ",\"entryAlgo\":" + (b.EntryAlgo ? "true" : "false") + ",\"entryOrderId\":" + Quoted(b.EntryOrderId) +
         ",\"entryStatus\":" + Quoted(b.EntryStatus) + ",\"entryEnded\":" + (b.EntryEnded ? "true" : "false") +
         ",\"filled\":" + Quoted(TraderNumberText(b.Filled)) + ",\"closed\":" + Quoted(TraderNumberText(b.Closed)) +
         ",\"done\":" + (b.Done ? "true" : "false") + ",\"alarm\":" + Quoted(b.Alarm) +
         ",\"created\":" + std::to_string(b.CreatedMs) + ",\"legs\":[";
    for (std::size_t k = 0; k < b.Legs.size(); ++k) {
      const TqmtBracketLeg& l = b.Legs[k];
      t += std::string(k ? "," : "") + "{\"id\":" + Quoted(l.Id) + ",\"takeProfit\":" + (l.TakeProfit ? "true" : "false") +
           ",\"size\":" + Quoted(TraderNumberText(l.Size)) + ",\"status\":" + Quoted(l.Status) +
           ",\"cancelling\":" + (l.Cancelling ? "true" : "false") + "}";
    }
    t += "]}";
  }
  t += "\n]}\n";
  // An empty book over an existing file writes an empty list, so stale brackets do not come back
  // at the next Open.
  WriteFileAtomically(FFileName, t, "brackets file");
}

// ---- the rules ------------------------------------------------------------------------------------

void TqmtTraderBrackets::Add(TqmtBracket aBracket) {
  std::lock_guard g(FLock);
  // A CreatedMs of 0 gets the wall-clock time in milliseconds since the epoch.
  if (aBracket.CreatedMs == 0)
    aBracket.CreatedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A bracket with the same Id replaces the older one rather than duplicating it; the save below
  // puts it on file before its entry is sent.
  std::erase_if(FBrackets, [&](const TqmtBracket& b) { return b.Id == aBracket.Id; });
  FBrackets.push_back(std::move(aBracket));
  Save();
}

void TqmtTraderBrackets::EntryRefused(const std::string& aEntryId) {
  std::lock_guard g(FLock);
  const auto lBefore = FBrackets.size();
  // Only a bracket with nothing filled and no legs asked for goes; otherwise the rules still own
  // it.
  std::erase_if(FBrackets, [&](const TqmtBracket& b) { return b.Id == aEntryId && b.Filled <= 0 && b.Legs.empty(); });
  if (FBrackets.size() != lBefore) Save();
}

// Takes no lock (callers hold FLock). The pointer into FBrackets is valid only until the vector
// changes.
TqmtBracket* TqmtTraderBrackets::Find(const std::string& aId) {
  for (TqmtBracket& b : FBrackets) {
    if (b.Id == aId) return &b;
    for (const TqmtBracketLeg& l : b.Legs)
      if (l.Id == aId) return &b;
  }
  return nullptr;
}

bool TqmtTraderBrackets::Follows(const TqmtTraderOrder& aOrder) const {
  std::lock_guard g(FLock);
  for (const TqmtBracket& b : FBrackets) {
    // An empty EntryOrderId never matches, and the real order must also match by symbol.
    if (b.Id == aOrder.Id() || (!b.EntryOrderId.empty() && b.EntryOrderId == aOrder.ExchangeId() && b.Symbol == aOrder.Symbol()))
      return true;
    for (const TqmtBracketLeg& l : b.Legs)
      if (l.Id == aOrder.Id()) return true;
  }
  return false;
}

bool TqmtTraderBrackets::Knows(const std::string& aId) const {
  std::lock_guard g(FLock);
  // Find is non-const but changes nothing, so the cast only gets around its signature.
  return const_cast<TqmtTraderBrackets*>(this)->Find(aId) != nullptr;
}

void TqmtTraderBrackets::CancelLegs(TqmtBracket& b, TqmtBracketActions& a, bool aExceptFired) {
  for (TqmtBracketLeg& l : b.Legs) {
    // Legs that are not Live are skipped, so each leg is asked to cancel at most once;
    // aExceptFired leaves executing legs alone.
    if (!l.Live() || (aExceptFired && Fired(l.Status))) continue;
    l.Cancelling = true;
    a.Cancel.emplace_back(b.Symbol, l.Id);
  }
}

void TqmtTraderBrackets::Flat(TqmtBracket& b, TqmtBracketActions& a) {
  // A flat report before anything has filled does nothing.
  if (b.ToProtect() <= kEps) return;
  a.Notes.push_back(b.Symbol + " is flat: the legs of the bracket of " + b.Entry + " are cancelled");
  CancelLegs(b, a, false);
  // Sets ToProtect to 0, but later fills reopen it: Filled 0.3 gone flat makes Closed 0.3, and a
  // fill up to 0.5 leaves 0.2 to protect.
  b.Closed = b.Filled;
  if (!b.Alarm.empty()) a.Ended.push_back({b.Id, b.Symbol, b.Alarm});
  b.Alarm.clear();
  // With the entry still working, the bracket stays open to protect what it fills next.
  if (b.EntryEnded) b.Done = true;
}

bool TqmtTraderBrackets::Settle(TqmtBracket& b, TqmtBracketActions& a) {
  auto lSettled = [&] {
    for (const TqmtBracketLeg& l : b.Legs)
      if (!Final(l.Status)) return false;
    return true;
  };
  if (b.Done) {
    CancelLegs(b, a, true);
    // A Done bracket stays until every leg is final and the entry has ended; meanwhile each pass
    // cancels any unfired live legs.
    return !(lSettled() && b.EntryEnded);
  }
  // The entry has ended, nothing is left to protect and every leg is final, so the bracket goes;
  // the note is logged only if it never filled.
  if (b.EntryEnded && b.ToProtect() <= kEps && lSettled()) {
    if (b.Filled <= kEps) a.Notes.push_back("bracket of " + b.Entry + " closed: the order ended without a fill");
    return false;
  }
  const long double lNeed = b.ToProtect();
  // Nothing filled yet (or all of it closed): keep the bracket and place nothing.
  if (lNeed <= kEps) return true;
  for (const bool lTakeProfit : {true, false}) {
    const long double lTrigger = lTakeProfit ? b.TakeProfit : b.StopLoss;
    // A new leg covers the whole need, not the shortfall: with a need of 0.5 and a newest live leg
    // of 0.3, a 0.5 leg is placed, and the 0.3 leg is cancelled once the new one reports NEW.
    if (lTrigger <= 0 || b.Covered(lTakeProfit) + kEps >= lNeed) continue;
    // A leg of this kind the exchange refused or dropped waits for the trader (the alarm stands).
    bool lFailed = false;
    // Only the newest leg of the kind decides; a failed one blocks replacement until Dismiss sets
    // that trigger to 0.
    for (auto it = b.Legs.rbegin(); it != b.Legs.rend(); ++it)
      if (it->TakeProfit == lTakeProfit) {
        lFailed = !it->Cancelling && (it->Status == "REFUSED" || Gone(it->Status));
        break;
      }
    if (lFailed) continue;
    TqmtTraderOrderRequest r;
    r.Symbol = b.Symbol;
    // Opposite side and reduce-only, so the leg can only shrink the position the entry opened.
    r.Side = b.Side == TqmtTraderOrderSide::stosBuy ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
    r.Type = lTakeProfit ? TqmtTraderOrderType::totTakeProfit : TqmtTraderOrderType::totStop;
    r.StopPrice = lTrigger;
    r.Size = lNeed;
    r.ReduceOnly = true;
    r.ClientOrderId = NewId ? NewId() : std::string();
    TqmtBracketLeg l;
    l.Id = r.ClientOrderId;
    l.TakeProfit = lTakeProfit;
    l.Size = lNeed;
    // The leg is recorded with status "", so Covered counts it on the next pass and the save in
    // Finish names it before the request leaves.
    b.Legs.push_back(l);
    a.Place.push_back(r);
  }
  return true;
}

// Settles every bracket, not just the one that changed. Dropped brackets that still carried an
// alarm report it in Ended, and the file is written before the actions are returned.
TqmtBracketActions TqmtTraderBrackets::Finish(TqmtBracketActions a) {
  std::vector<TqmtBracket> lKept;
  for (TqmtBracket& b : FBrackets) {
    if (Settle(b, a))
      lKept.push_back(std::move(b));
    else if (!b.Alarm.empty())
      a.Ended.push_back({b.Id, b.Symbol, b.Alarm});
  }
  // The entries moved out above are replaced as a whole here.
  FBrackets = std::move(lKept);
  Save();
  return a;
}

TqmtBracketActions TqmtTraderBrackets::OnOrder(const TqmtTraderOrder& o, bool aConditional, const std::string& aExchangeId,
                                               const std::string& aTriggeredId, bool aDefer) {
  std::lock_guard g(FLock);
  TqmtBracketActions a;
  const std::string& s = o.OrderStatus();
  TqmtBracket* lFound = nullptr;
  TqmtBracketLeg* lLeg = nullptr;
  bool lReal = false;  // the order a conditional entry's trigger placed
  for (TqmtBracket& b : FBrackets) {
    if (b.Id == o.Id()) {
      lFound = &b;
      break;
    }
    // Only a plain order can be a conditional entry's real order, matched by its exchange id.
    if (!aConditional && !b.EntryOrderId.empty() && b.EntryOrderId == aExchangeId && b.Symbol == o.Symbol()) {
      lFound = &b, lReal = true;
      break;
    }
    for (TqmtBracketLeg& l : b.Legs)
      if (l.Id == o.Id()) lFound = &b, lLeg = &l;
    if (lFound) break;
  }
  // Unrelated orders and empty or UNKNOWN statuses change nothing and do not save.
  if (!lFound || s.empty() || s == "UNKNOWN") return a;
  TqmtBracket& b = *lFound;
  if (lLeg) {
    if (Final(lLeg->Status)) return a;  // an older word: an ended leg does not come back
    lLeg->Status = s;
    // Only legs of the same kind that come before this one in the list, which are the older ones,
    // are cancelled: with take-profit legs A (0.3) then B (0.5), B's NEW cancels A.
    if (s == "NEW") {
      // On the exchange: the older legs of its kind it replaces go.
      for (TqmtBracketLeg& l : b.Legs) {
        if (&l == lLeg) break;
        if (l.TakeProfit == lLeg->TakeProfit && l.Live()) {
          l.Cancelling = true;
          a.Cancel.emplace_back(b.Symbol, l.Id);
        }
      }
    } else if (Fired(s) && !b.Done) {
      a.Notes.push_back(std::string("the ") + LegName(lLeg->TakeProfit) + " of " + b.Entry + " fired: its other leg" +
                        (b.EntryEnded ? "" : " and the entry") + " cancelled");
      b.Done = true;
      if (!b.Alarm.empty()) a.Ended.push_back({b.Id, b.Symbol, b.Alarm});
      b.Alarm.clear();
      if (!b.EntryEnded) {
        // The entry is cancelled by its client id, which for a conditional entry is the algo id.
        a.Cancel.emplace_back(b.Symbol, b.Id);
      }
    } else if (Gone(s) && !lLeg->Cancelling && !b.Done) {
      const auto lHeld = FPositions.find(b.Symbol);
      const bool lFlat = lHeld != FPositions.end() && lHeld->second == 0;
      if (lFlat) {
        Flat(b, a);
      } else {
        // For example "the stop-loss of BTCUSDT (0.5) was cancelled by the exchange". Gone
        // statuses other than NOT_FOUND, REJECTED and EXPIRED read as cancelled.
        b.Alarm = std::string("the ") + LegName(lLeg->TakeProfit) + " of " + b.Symbol + " (" + TraderNumberText(lLeg->Size) +
                  ")" + (s == "NOT_FOUND" ? std::string(" is not on the exchange")
                                       : std::string(" was ") + (s == "REJECTED" ? "rejected" : s == "EXPIRED" ? "expired" : "cancelled") +
                                             " by the exchange");
        a.Alarms.push_back({b.Id, b.Symbol, b.Alarm});
      }
    }
  } else {
    // Words may cross (an answer and a stream event): an ended entry stays ended, with its last status.
    const bool lWasEnded = b.EntryEnded;
    // A conditional entry ends on FINISHED rather than FILLED. Filled only grows, so updates that
    // arrive out of order cannot lower it.
    if (aConditional) {
      if (!aTriggeredId.empty()) b.EntryOrderId = aTriggeredId;
      b.Filled = std::max(b.Filled, o.Filled());
      b.EntryEnded = b.EntryEnded || s == "FINISHED" || s == "CANCELED" || s == "EXPIRED" || s == "REJECTED" || s == "NOT_FOUND";
    } else {
      // A plain FILLED with no fill size: the entry's own update takes the full Size (0.5 ordered
      // gives Filled 0.5), while the real order's keeps the current Filled.
      b.Filled = std::max(b.Filled, s == "FILLED" && o.Filled() <= 0 ? (lReal ? b.Filled : b.Size) : o.Filled());
      b.EntryEnded = b.EntryEnded || s == "FILLED" || s == "CANCELED" || s == "EXPIRED" || s == "EXPIRED_IN_MATCH" ||
                     s == "REJECTED" || s == "NOT_FOUND";
    }
    // EntryStatus follows only the entry itself and freezes once the entry has ended.
    if (!lReal && !lWasEnded) b.EntryStatus = s;
  }
  // A deferred update is saved but not settled; Evaluate decides later.
  if (aDefer) {
    Save();
    return a;
  }
  return Finish(std::move(a));
}

TqmtBracketActions TqmtTraderBrackets::OnPosition(const std::string& aSymbol, long double aAmount, bool aTakeUp) {
  std::lock_guard g(FLock);
  TqmtBracketActions a;
  const auto lWas = FPositions.find(aSymbol);
  const bool lKnown = lWas != FPositions.end();
  const long double lBefore = lKnown ? lWas->second : 0;
  // The amount is always recorded, even when no bracket uses this symbol.
  FPositions[aSymbol] = aAmount;
  bool lChanged = false;
  for (TqmtBracket& b : FBrackets) {
    if (b.Symbol != aSymbol || b.Done) continue;
    const bool lLong = b.Side == TqmtTraderOrderSide::stosBuy;
    // Zero or the opposite sign counts as flat: a long bracket seeing -0.1 is flat.
    auto lFlatFor = [&](long double v) { return v == 0 || (v > 0) != lLong; };
    // Read whole after a reconnection, a flat position counts only with the entry ended: a fill
    // of a working entry may be newer than the position read.
    const bool lFlat = lFlatFor(aAmount) && (aTakeUp ? b.EntryEnded : lKnown && !lFlatFor(lBefore));
    if (!lFlat) continue;
    Flat(b, a);
    lChanged = true;
  }
  // On take-up, or with nothing changed, there is no Finish and no save.
  if (aTakeUp || !lChanged) return a;
  return Finish(std::move(a));
}

TqmtBracketActions TqmtTraderBrackets::OnLegRefused(const std::string& aLegId, const std::string& aWhy, bool aNeverPlaced) {
  std::lock_guard g(FLock);
  TqmtBracketActions a;
  for (TqmtBracket& b : FBrackets)
    for (auto it = b.Legs.begin(); it != b.Legs.end(); ++it) {
      if (it->Id != aLegId) continue;
      if (aNeverPlaced) {
        // Erasing the leg lets Finish place a fresh one; returning at once avoids using the
        // invalidated iterator.
        b.Legs.erase(it);
        return Finish(std::move(a));
      }
      // A final leg keeps its status; a late refusal is ignored.
      if (Final(it->Status)) return a;
      it->Status = "REFUSED";
      // The REFUSED status also stops Settle from replacing the leg; the alarm is raised only
      // while something is still protected.
      if (!b.Done && b.ToProtect() > kEps) {
        b.Alarm = std::string("the ") + LegName(it->TakeProfit) + " of " + b.Symbol + " (" + TraderNumberText(it->Size) +
                  ") was refused: " + aWhy;
        a.Alarms.push_back({b.Id, b.Symbol, b.Alarm});
      }
      return Finish(std::move(a));
    }
  return a;
}

TqmtBracketActions TqmtTraderBrackets::Dismiss(const std::string& aBracketId) {
  std::lock_guard g(FLock);
  TqmtBracketActions a;
  for (TqmtBracket& b : FBrackets) {
    if (b.Id != aBracketId) continue;
    b.Alarm.clear();
    // The kinds that failed are the trader's now.
    for (const bool lTakeProfit : {true, false})
      for (auto it = b.Legs.rbegin(); it != b.Legs.rend(); ++it)
        if (it->TakeProfit == lTakeProfit) {
          // Zeroing the trigger means Settle never places that kind again; a kind whose newest leg
          // is healthy keeps its trigger.
          if (!it->Cancelling && (it->Status == "REFUSED" || Gone(it->Status))) (lTakeProfit ? b.TakeProfit : b.StopLoss) = 0;
          break;
        }
    a.Notes.push_back("the alarm of the bracket of " + b.Entry + " dismissed");
  }
  // Runs even when no bracket matches the id.
  return Finish(std::move(a));
}

TqmtBracketActions TqmtTraderBrackets::Evaluate() {
  std::lock_guard g(FLock);
  return Finish(TqmtBracketActions{});
}

std::vector<TqmtBracket> TqmtTraderBrackets::List() const {
  std::lock_guard g(FLock);
  return FBrackets;
}

std::vector<TqmtBracket> TqmtTraderBrackets::Working() const {
  std::lock_guard g(FLock);
  std::vector<TqmtBracket> r;
  for (const TqmtBracket& b : FBrackets)
    if (!b.EntryEnded && !b.Done) r.push_back(b);
  return r;
}

std::vector<TqmtBracketAlarm> TqmtTraderBrackets::Alarms() const {
  std::lock_guard g(FLock);
  std::vector<TqmtBracketAlarm> r;
  for (const TqmtBracket& b : FBrackets)
    if (!b.Alarm.empty()) r.push_back({b.Id, b.Symbol, b.Alarm});
  return r;
}

// Clears memory only, without saving; the file keeps its brackets until a later call saves.
void TqmtTraderBrackets::Clear() {
  std::lock_guard g(FLock);
  FBrackets.clear();
  FPositions.clear();
}
