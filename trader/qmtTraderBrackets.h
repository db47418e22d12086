// The futures' brackets, kept across restarts: an entry order with the take-profit and stop-loss it
// is to have once it fills. The exchange keeps no such link on the futures, so this book does: what
// the exchange reports is fed in (the entry's and the legs' updates, positions, the legs' refusals),
// and what is to be done comes back as actions that the client carries out (legs to place, orders to
// cancel, alarms to raise).
//
// The rules:
//  - every filled part of the entry is protected at once: when the entry has filled more than the
//    newest legs cover, new legs for all of it are placed, and the older legs are cancelled only
//    once a new one is on the exchange (reduce-only legs twice over for a moment are harmless; no
//    legs at all for a moment are not);
//  - a conditional entry is followed through the order its trigger places (its exchange id);
//  - a leg that fires (triggered, filled) ends the bracket: its other legs, and the entry if it
//    still works, are cancelled;
//  - a position that goes flat cancels the legs; the entry, if it still works, is protected again
//    for what it fills after that;
//  - a leg refused, cancelled or expired by the exchange, not by us, raises an alarm: the position
//    is without that leg until the trader closes it or sets a new one;
//  - an entry that ended without a fill closes its bracket.
//
// Persistence: every change is written to the file (atomically) before the call returns, so the
// actions leave only once the file says what was asked; a program killed at any moment finds on its
// next start what it had asked for and knew. TakeUp then brings each bracket to the exchange's state.
//
// Threads: every method may be called from any thread (the stream's, the account worker's, the
// command worker's, the user interface's); one lock guards the table and the writing of the file.
// The caller carries out the actions after the call returns, never under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qmtTraderCommands.h"

struct TqmtBracketLeg {
  std::string Id;  // its client (algo) order id
  bool TakeProfit = false;
  long double Size = 0;
  std::string Status;       // "" sent, no word yet; then the exchange's (NEW, TRIGGERED, FINISHED, CANCELED, ...); REFUSED
  bool Cancelling = false;  // its cancel was asked for here
  bool Live() const;        // on the exchange (or on its way) and not being cancelled
  bool Ended() const;       // its status is final: it will not change again
};

struct TqmtBracket {
  std::string Id;  // the entry's client order id (a conditional entry's client algo id)
  std::string Symbol;
  TqmtTraderOrderSide Side = TqmtTraderOrderSide::stosBuy;
  long double Size = 0, TakeProfit = 0, StopLoss = 0;  // a trigger of 0: no such leg
  std::string Entry;          // the entry as asked: "BUY LIMIT 0.5 BTCUSDT at 27000"
  bool EntryAlgo = false;     // a conditional entry: its trigger places the order that fills
  std::string EntryOrderId;   // ... that order's exchange id, once triggered
  std::string EntryStatus;    // the exchange's last word on the entry ("" none yet)
  bool EntryEnded = false;
  long double Filled = 0;     // of the entry
  long double Closed = 0;     // of Filled, closed while the entry still worked (the position went flat)
  bool Done = false;          // a leg fired or the position went flat with the entry ended: legs being cancelled
  std::string Alarm;          // why the position is without a leg it should have ("" when it is not)
  std::int64_t CreatedMs = 0;
  std::vector<TqmtBracketLeg> Legs;
  long double ToProtect() const { return Filled - Closed; }
  // The size the newest live leg of a kind covers (0: none).
  long double Covered(bool aTakeProfit) const;
  // "take-profit 28000, stop-loss 26000"
  std::string LegsText() const;
};

struct TqmtBracketAlarm {
  std::string BracketId, Symbol, Text;
};

struct TqmtBracketActions {
  std::vector<TqmtTraderOrderRequest> Place;                // legs
  std::vector<std::pair<std::string, std::string>> Cancel;  // symbol, client id: legs, or an entry
  std::vector<std::string> Notes;                           // for the log
  std::vector<TqmtBracketAlarm> Alarms;                     // raised now
  std::vector<TqmtBracketAlarm> Ended;                      // alarms over now (a leg fired, the position went flat)
  bool Empty() const { return Place.empty() && Cancel.empty() && Notes.empty() && Alarms.empty() && Ended.empty(); }
  void Append(TqmtBracketActions&& aOther);
};

class TqmtTraderBrackets {
public:
  // The file the brackets live in (loaded now; none there: none kept); "" keeps them in memory.
  // Raises Exception when the file exists but cannot be read.
  void Open(const std::string& aFileName);
  const std::string& FileName() const { return FFileName; }
  // New client order ids for legs (the exchange's rules); set before use.
  std::function<std::string()> NewId;

  // A bracket before its entry is sent: written first. aBracket.Id is the entry's client order id.
  void Add(TqmtBracket aBracket);
  // The entry was never placed (refused, or not found after an unknown outcome): nothing to protect.
  void EntryRefused(const std::string& aEntryId);

  // An update of any order (plain, or conditional with aConditional). aExchangeId: a plain order's
  // exchange id; aTriggeredId: a conditional order's real order once triggered.
  // aDefer: part of the state read whole after a (re)connection; nothing is decided until Evaluate.
  TqmtBracketActions OnOrder(const TqmtTraderOrder& aOrder, bool aConditional, const std::string& aExchangeId,
                             const std::string& aTriggeredId, bool aDefer = false);
  // A position's amount as the exchange now says it (signed). aTakeUp: the state read whole after
  // a (re)connection, acted on as it is (deferred to Evaluate); else only a change to flat counts.
  TqmtBracketActions OnPosition(const std::string& aSymbol, long double aAmount, bool aTakeUp = false);
  // A leg's placement was refused: aWhy in the exchange's words. aNeverPlaced: a leg the exchange
  // does not have after a restart (sent, never answered): forgotten quietly and placed again.
  TqmtBracketActions OnLegRefused(const std::string& aLegId, const std::string& aWhy, bool aNeverPlaced = false);
  // The trader dismissed a bracket's alarm (after closing the position or setting a stop by hand):
  // the leg that failed is no longer kept up by the bracket.
  TqmtBracketActions Dismiss(const std::string& aBracketId);
  // Decides on what was deferred.
  TqmtBracketActions Evaluate();

  std::vector<TqmtBracket> List() const;
  // Brackets whose entries still work (or were never answered): what closing the program leaves.
  std::vector<TqmtBracket> Working() const;
  // Whether aId is an entry or a leg of a kept bracket.
  bool Knows(const std::string& aId) const;
  // Whether an order update concerns a kept bracket (its entry, a leg, or a conditional entry's
  // real order by its exchange id): cheap, allocates nothing.
  bool Follows(const TqmtTraderOrder& aOrder) const;
  // The symbols with an alarm raised and the alarm's text.
  std::vector<TqmtBracketAlarm> Alarms() const;
  void Clear();

private:
  mutable std::mutex FLock;
  std::string FFileName;
  std::vector<TqmtBracket> FBrackets;
  std::map<std::string, long double> FPositions;  // last known amounts
  TqmtBracket* Find(const std::string& aId);      // by the entry's id, a leg's id or the real order's
  // The rules above for one bracket (under the lock); false when it is finished and may go.
  bool Settle(TqmtBracket& b, TqmtBracketActions& a);
  void Flat(TqmtBracket& b, TqmtBracketActions& a);
  void CancelLegs(TqmtBracket& b, TqmtBracketActions& a, bool aExceptFired);
  void Save() const;  // under the lock; raises when the file cannot be written
  TqmtBracketActions Finish(TqmtBracketActions a);  // settles every bracket, drops the finished, saves
};
