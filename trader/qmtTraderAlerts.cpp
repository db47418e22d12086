/*
 * Keeps a list of price alerts, tests each incoming price against the armed alerts of its symbol,
 * and stores the list in a settings file that other programs also write. TqmtAlertBook holds
 * TWatch records in FWatches, and FBySymbol maps each symbol to positions in that vector. Every
 * edit that inserts, erases or replaces a watch rebuilds that map through Index, so OnPrice finds
 * a symbol's alerts with one look-up. OnPrice runs Check on each armed watch under FLock and calls
 * the fire event only after releasing it. Save merges the file's current alerts into the book
 * using FSynced, the uids seen at the last Load or Save, then writes the whole list in one call.
 */
#include "qmtTraderAlerts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include "qmtIniFile.h"
#include "qmtTraderHelpers.h"

// Goes through double: to_chars with no format or precision gives the shortest text that reads
// back to the same double, so any precision a long double holds beyond double is not written.
std::string AlertNumberText(long double aValue) {
  char lText[64];
  const auto r = std::to_chars(lText, lText + sizeof lText, static_cast<double>(aValue));
  // to_chars writes no terminator, so the string is built from the range that ends at r.ptr.
  return std::string(lText, r.ptr);
}

namespace {

// Two fixed decimals, then trailing zeros and a bare point are cut: 2.499 gives "2.50", then
// "2.5"; 3 gives "3.00", then "3".
std::string PercentText(long double aValue) {
  char lText[32];
  const auto r = std::to_chars(lText, lText + sizeof lText, static_cast<double>(aValue), std::chars_format::fixed, 2);
  std::string s(lText, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The zero loop stops at the point, so a whole number keeps its own zeros: "10.00" becomes "10."
  // and then "10".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// These names are what Save writes under Kind and what KindOf matches when reading. A value
// outside the three cases falls back to "Above".
const char* KindName(TqmtAlertKind aKind) {
  switch (aKind) {
    case TqmtAlertKind::akAbove: return "Above";
    case TqmtAlertKind::akBelow: return "Below";
    case TqmtAlertKind::akMove: return "Move";
  }
  return "Above";
}

// Exact, case-sensitive match. On no match aKind is left unchanged and false is returned, which
// makes ReadAlerts skip the entry.
bool KindOf(const std::string& aText, TqmtAlertKind& aKind) {
  for (TqmtAlertKind k : {TqmtAlertKind::akAbove, TqmtAlertKind::akBelow, TqmtAlertKind::akMove})
    if (aText == KindName(k)) return aKind = k, true;
  return false;
}

// 16 hexadecimal digits, unique enough among one user's alerts.
std::string NewUid() {
  // The generator and its lock are shared by every book in the process. The lock serialises calls
  // because one mt19937_64 cannot be advanced from two threads at once.
  static std::mutex lLock;
  static std::mt19937_64 lRandom{std::random_device{}()};
  std::lock_guard g(lLock);
  char lText[17];
  // Zero-padded to 16 hex digits, so every uid has the same length; the 17th byte holds the
  // terminator.
  std::snprintf(lText, sizeof lText, "%016llx", static_cast<unsigned long long>(lRandom()));
  return lText;
}

// A missing key reads as "0", and a parse that throws also gives 0. Problem then rejects the entry
// wherever its kind needs that value above 0.
long double ReadNumber(const TqmtIniFile& aFile, const std::string& aSection, const std::string& aKey) {
  try {
    return TraderStrToFloat(aFile.ReadString(aSection, aKey, "0"));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// A move with Percent 2.5 and Minutes 15 gives "moves 2.5 % within 15 min".
std::string TqmtAlert::Condition() const {
  switch (Kind) {
    case TqmtAlertKind::akAbove: return "crosses above " + AlertNumberText(Price);
    case TqmtAlertKind::akBelow: return "crosses below " + AlertNumberText(Price);
    case TqmtAlertKind::akMove: return "moves " + PercentText(Percent) + " % within " + std::to_string(Minutes) + " min";
  }
  return {};
}

// Tests run in order and the first failure is returned. Writing !(x > 0) rejects NaN as well as
// zero and negatives. A move alert's Price is not checked, and a crossing's Percent and Minutes
// are not checked.
std::string TqmtAlert::Problem() const {
  if (Symbol.empty()) return "an alert needs a symbol";
  if (Kind == TqmtAlertKind::akMove) {
    if (!(Percent > 0) || Percent >= 1000) return "the move must be more than 0 % and less than 1000 %";
    if (Minutes < 1 || Minutes > 1440) return "the time must be from 1 to 1440 minutes";
  } else if (!(Price > 0) || !std::isfinite(static_cast<double>(Price))) {
    return "the price must be above 0";
  }
  return {};
}

// Makes the next price count as the first: a crossing cannot fire on it, and a move's window
// starts empty.
void TqmtAlertBook::TWatch::Restart() {
  HaveLast = false;
  Last = 0;
  Lows.clear();
  Highs.clear();
}

// Set under FLock because OnPrice copies FOnFire under the same lock.
void TqmtAlertBook::SetOnFire(TOnFire aEvent) {
  std::lock_guard g(FLock);
  FOnFire = std::move(aEvent);
}

// Rebuilt from scratch because erasing or inserting shifts positions in FWatches. SetEnabled and
// Rearm leave positions and symbols alone, so they skip this.
void TqmtAlertBook::Index() {
  FBySymbol.clear();
  for (std::size_t i = 0; i < FWatches.size(); ++i) FBySymbol[FWatches[i].Alert.Symbol].push_back(i);
}

// The caller must hold FLock. The pointer stays valid only until FWatches is next resized.
TqmtAlertBook::TWatch* TqmtAlertBook::Locate(int aId) {
  for (TWatch& w : FWatches)
    if (w.Alert.Id == aId) return &w;
  return nullptr;
}

// Any Id in aAlert is replaced; a uid the caller supplies is kept. Problem is not called here.
int TqmtAlertBook::Add(TqmtAlert aAlert) {
  std::lock_guard g(FLock);
  aAlert.Id = FNextId++;
  if (aAlert.Uid.empty()) aAlert.Uid = NewUid();
  FWatches.push_back(TWatch{std::move(aAlert)});
  Index();
  // Read back from the vector because aAlert has been moved from.
  return FWatches.back().Alert.Id;
}

// Replaces everything but position, including Fired, Enabled and Uid, with what the caller passes.
// Index runs because the symbol may have changed.
bool TqmtAlertBook::Change(const TqmtAlert& aAlert) {
  std::lock_guard g(FLock);
  TWatch* w = Locate(aAlert.Id);
  if (!w) return false;
  w->Alert = aAlert;
  w->Restart();
  Index();
  return true;
}

// Erasing shifts every later watch down one place, so the symbol map must be rebuilt.
bool TqmtAlertBook::Remove(int aId) {
  std::lock_guard g(FLock);
  for (auto i = FWatches.begin(); i != FWatches.end(); ++i)
    if (i->Alert.Id == aId) {
      FWatches.erase(i);
      Index();
      return true;
    }
  return false;
}

bool TqmtAlertBook::SetEnabled(int aId, bool aEnabled) {
  std::lock_guard g(FLock);
  TWatch* w = Locate(aId);
  if (!w) return false;
  // Switching off also clears the watch state. Setting the value it already has keeps the state.
  if (w->Alert.Enabled != aEnabled) w->Restart();  // switched on: it starts from the next price
  w->Alert.Enabled = aEnabled;
  return true;
}

// Works whether or not the alert had fired. Enabled is untouched, so a switched-off alert stays
// unwatched.
bool TqmtAlertBook::Rearm(int aId) {
  std::lock_guard g(FLock);
  TWatch* w = Locate(aId);
  if (!w) return false;
  w->Alert.Fired = false;
  w->Alert.FiredAtMs = 0;
  w->Alert.FiredPrice = 0;
  w->Restart();
  return true;
}

// Copies under the lock, so the caller gets one consistent snapshot.
std::vector<TqmtAlert> TqmtAlertBook::Alerts() const {
  std::lock_guard g(FLock);
  std::vector<TqmtAlert> lAlerts;
  lAlerts.reserve(FWatches.size());
  for (const TWatch& w : FWatches) lAlerts.push_back(w.Alert);
  return lAlerts;
}

bool TqmtAlertBook::Find(int aId, TqmtAlert& aAlert) const {
  std::lock_guard g(FLock);
  for (const TWatch& w : FWatches)
    if (w.Alert.Id == aId) return aAlert = w.Alert, true;
  return false;
}

// The break lists each symbol at most once. The order follows the unordered map, so it is
// unspecified.
std::vector<std::string> TqmtAlertBook::ArmedSymbols() const {
  std::lock_guard g(FLock);
  std::vector<std::string> lSymbols;
  for (const auto& [lSymbol, lAt] : FBySymbol)
    for (std::size_t i : lAt)
      if (FWatches[i].Alert.Armed()) {
        lSymbols.push_back(lSymbol);
        break;
      }
  return lSymbols;
}

bool TqmtAlertBook::Check(TWatch& w, long double aPrice, std::int64_t aTimeMs, TqmtAlertFire& aFire) {
  TqmtAlert& a = w.Alert;
  bool lFire = false;
  std::string lText;
  if (a.Kind == TqmtAlertKind::akMove) {
    // Prices older than the window go; the deques keep only what can still be the low or the high.
    const std::int64_t lFrom = aTimeMs - static_cast<std::int64_t>(a.Minutes) * 60000;
    while (!w.Lows.empty() && w.Lows.front().first < lFrom) w.Lows.pop_front();
    while (!w.Highs.empty() && w.Highs.front().first < lFrom) w.Highs.pop_front();
    // Percent 2 gives f = 0.02. With a low of 100 in the window, a price of 102 fires; with a high
    // of 100, a price of 98 fires. The current price is not yet in the deques, so it is compared
    // only with earlier prices.
    const long double f = a.Percent / 100;
    // The rise is tested first, so when both tests hold, From is the low.
    if (!w.Lows.empty() && w.Lows.front().second > 0 && aPrice >= w.Lows.front().second * (1 + f)) {
      lFire = true;
      aFire.From = w.Lows.front().second;
    } else if (!w.Highs.empty() && aPrice <= w.Highs.front().second * (1 - f)) {
      lFire = true;
      aFire.From = w.Highs.front().second;
    }
    if (lFire) {
      // From 26500 to 27056: (556 / 26500) × 100 ≈ 2.098, so the text says "moved up 2.1 %".
      const long double lMoved = (aPrice - aFire.From) / aFire.From * 100;
      lText = a.Symbol + (lMoved >= 0 ? " moved up " : " moved down ") + PercentText(std::fabs(lMoved)) + " % within " +
              std::to_string(a.Minutes) + " min (" + AlertNumberText(aFire.From) + " to " + AlertNumberText(aPrice) + ")";
    } else {
      while (!w.Lows.empty() && w.Lows.back().second >= aPrice) w.Lows.pop_back();
      // Before appending, Lows drops every kept price not below the new one, so prices rise from
      // front to back and the front is the window's minimum. Prices 5, 3, 4 leave (3, 4). A firing
      // price is never added, because Restart below empties both deques.
      w.Lows.emplace_back(aTimeMs, aPrice);
      while (!w.Highs.empty() && w.Highs.back().second <= aPrice) w.Highs.pop_back();
      // Mirror image: Highs keeps falling maxima. Prices 5, 3, 4 leave (5, 4).
      w.Highs.emplace_back(aTimeMs, aPrice);
    }
  } else {
    const bool lAbove = a.Kind == TqmtAlertKind::akAbove;
    // The previous price must lie strictly on the other side of the level, and the new one at or
    // past it. For "above" at 100: 99.5 then 100 fires, but 100 then 101 does not.
    if (w.HaveLast) lFire = lAbove ? (w.Last < a.Price && aPrice >= a.Price) : (w.Last > a.Price && aPrice <= a.Price);
    w.HaveLast = true;
    w.Last = aPrice;
    if (lFire)
      lText = a.Symbol + (lAbove ? " crossed above " : " crossed below ") + AlertNumberText(a.Price) + " (" + AlertNumberText(aPrice) + ")";
  }
  if (!lFire) return false;
  // Marked before copying into aFire, so the event sees the alert as fired. Armed() is now false,
  // so OnPrice skips it until Rearm.
  a.Fired = true;
  a.FiredAtMs = aTimeMs;
  a.FiredPrice = aPrice;
  aFire.Alert = a;
  aFire.Text = std::move(lText);
  w.Restart();
  return true;
}

void TqmtAlertBook::OnPrice(const std::string& aSymbol, long double aPrice, std::int64_t aTimeMs) {
  // The comparison also drops NaN.
  if (!(aPrice > 0)) return;  // a ticker without a price says nothing of crossings
  std::vector<TqmtAlertFire> lFired;
  TOnFire lEvent;
  {
    std::lock_guard g(FLock);
    const auto lAt = FBySymbol.find(aSymbol);
    // An unwatched symbol returns here with nothing allocated.
    if (lAt == FBySymbol.end()) return;
    for (std::size_t i : lAt->second) {
      TWatch& w = FWatches[i];
      if (!w.Alert.Armed()) continue;
      TqmtAlertFire lFire;
      if (Check(w, aPrice, aTimeMs, lFire)) lFired.push_back(std::move(lFire));
    }
    if (lFired.empty()) return;
    // The event is copied under the lock and called after the lock is released. Because std::mutex
    // is not recursive, a handler that calls back into the book would otherwise deadlock.
    lEvent = FOnFire;
  }
  if (lEvent)
    for (const TqmtAlertFire& f : lFired) lEvent(f);
}

namespace {

// Entries are numbered from 1, and Count is capped at 10000; a zero or negative Count reads
// nothing. Entries with an unknown Kind or a Problem are skipped, so positions in the result need
// not match N. Id stays 0 for the caller to assign.
std::vector<TqmtAlert> ReadAlerts(const TqmtIniFile& aFile, const std::string& aSection) {
  std::vector<TqmtAlert> lAlerts;
  const int lCount = std::min(aFile.ReadInteger(aSection, "Count", 0), 10000);
  for (int i = 1; i <= lCount; ++i) {
    const std::string s = aSection + "." + std::to_string(i);
    TqmtAlert a;
    a.Uid = aFile.ReadString(s, "Uid", "");
    if (a.Uid.empty()) a.Uid = "entry" + std::to_string(i);  // written without one: the same on every read
    a.Symbol = aFile.ReadString(s, "Symbol", "");
    if (!KindOf(aFile.ReadString(s, "Kind", ""), a.Kind)) continue;
    a.Price = ReadNumber(aFile, s, "Price");
    a.Percent = ReadNumber(aFile, s, "Percent");
    a.Minutes = aFile.ReadInteger(s, "Minutes", 0);
    a.Enabled = aFile.ReadBool(s, "Enabled", true);
    a.Fired = aFile.ReadBool(s, "Fired", false);
    // Text that does not start with a number gives 0.
    a.FiredAtMs = std::atoll(aFile.ReadString(s, "FiredAt", "0").c_str());
    a.FiredPrice = ReadNumber(aFile, s, "FiredPrice");
    if (!a.Problem().empty()) continue;
    lAlerts.push_back(std::move(a));
  }
  return lAlerts;
}

}  // namespace

// Example: FSynced is {a, b}, the book has {a, b, c} and the file has {a, d}. Then b goes, because
// it was seen before and is now absent; d is added; c stays, because it was never synced. The
// result, written and synced, is {a, c, d}. The file is read outside FLock.
void TqmtAlertBook::Save(TqmtIniFile& aFile, const std::string& aSection) {
  const std::vector<TqmtAlert> lThere = ReadAlerts(aFile, aSection);
  std::vector<TqmtAlert> lAlerts;
  {
    std::lock_guard g(FLock);
    std::unordered_set<std::string> lThereUids;
    for (const TqmtAlert& a : lThere) lThereUids.insert(a.Uid);
    // Gone from the file since it was last seen: another program deleted it.
    const auto lGone = std::remove_if(FWatches.begin(), FWatches.end(), [&](const TWatch& w) {
      return FSynced.count(w.Alert.Uid) && !lThereUids.count(w.Alert.Uid);
    });
    FWatches.erase(lGone, FWatches.end());
    // New in the file: another program added it (one this book deleted was seen before).
    for (const TqmtAlert& a : lThere) {
      // An alert this book removed since the last sync is still in FSynced. It is skipped here, so
      // it stays deleted and the write below drops it from the file.
      if (FSynced.count(a.Uid)) continue;
      bool lHave = false;
      for (const TWatch& w : FWatches) lHave = lHave || w.Alert.Uid == a.Uid;
      if (lHave) continue;
      TqmtAlert lNew = a;
      lNew.Id = FNextId++;
      FWatches.push_back(TWatch{std::move(lNew)});
    }
    Index();
    // Rebuilt from exactly the list about to be written.
    FSynced.clear();
    for (const TWatch& w : FWatches) {
      lAlerts.push_back(w.Alert);
      FSynced.insert(w.Alert.Uid);
    }
  }
  // One write of the file for the whole list (each write syncs it).
  std::vector<std::string> lErase;
  // Sections past the new count are erased: with 5 in the file and 3 written, ".4" and ".5" go.
  // Entries are renumbered 1 to n in book order.
  const int lOld = aFile.ReadInteger(aSection, "Count", 0);
  for (int i = static_cast<int>(lAlerts.size()) + 1; i <= lOld; ++i) lErase.push_back(aSection + "." + std::to_string(i));
  std::vector<TqmtIniFile::TEntry> e;
  e.push_back({aSection, "Count", std::to_string(lAlerts.size())});
  for (std::size_t i = 0; i < lAlerts.size(); ++i) {
    const TqmtAlert& a = lAlerts[i];
    const std::string s = aSection + "." + std::to_string(i + 1);
    e.push_back({s, "Uid", a.Uid});
    e.push_back({s, "Symbol", a.Symbol});
    e.push_back({s, "Kind", KindName(a.Kind)});
    e.push_back({s, "Price", AlertNumberText(a.Price)});
    e.push_back({s, "Percent", AlertNumberText(a.Percent)});
    e.push_back({s, "Minutes", std::to_string(a.Minutes)});
    e.push_back({s, "Enabled", a.Enabled ? "1" : "0"});
    e.push_back({s, "Fired", a.Fired ? "1" : "0"});
    e.push_back({s, "FiredAt", std::to_string(a.FiredAtMs)});
    e.push_back({s, "FiredPrice", AlertNumberText(a.FiredPrice)});
  }
  aFile.WriteMany(e, lErase);
}

// Watch state and ids from before are discarded. New ids continue from FNextId, so an id is never
// reused within the book's life.
void TqmtAlertBook::Load(const TqmtIniFile& aFile, const std::string& aSection) {
  std::vector<TWatch> lWatches;
  for (TqmtAlert& a : ReadAlerts(aFile, aSection)) lWatches.push_back(TWatch{std::move(a)});
  std::lock_guard g(FLock);
  FWatches = std::move(lWatches);
  FSynced.clear();
  for (TWatch& w : FWatches) {
    w.Alert.Id = FNextId++;
    FSynced.insert(w.Alert.Uid);
  }
  Index();
}
