// Price alerts: per symbol, "crosses above" a price, "crosses below" a price, or "moves by" N % within
// M minutes (either way). An alert fires once and stays fired until the user arms it again; one that
// is switched off is kept but not watched.
//
// What counts: a crossing needs a price on the other side first, so an alert never fires on the
// first price it sees (set above the market, it waits for the market to come up to it); reaching the
// level counts as crossing it. A move compares the price with the lowest and highest price seen
// within the last M minutes since the alert was armed: up by N % from the lowest, or down by N % from
// the highest.
//
// Threads: the book is edited on the user-interface thread (Add, Change, Remove, SetEnabled, Rearm,
// Load) and fed on the stream thread (OnPrice), both under one lock held only for the table's work;
// the fire event is called on the feeding thread after the lock is let go, so it may call back
// into the book. OnPrice finds the symbol's alerts by a hash look-up and allocates nothing unless an
// alert fires or a move alert keeps another price.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TqmtIniFile;

enum class TqmtAlertKind : std::uint8_t { akAbove, akBelow, akMove };

struct TqmtAlert {
  int Id = 0;  // given by the book
  std::string Symbol;
  TqmtAlertKind Kind = TqmtAlertKind::akAbove;
  long double Price = 0;    // above, below
  long double Percent = 0;  // move
  int Minutes = 0;          // move
  bool Enabled = true;      // switched on
  bool Fired = false;       // fired; armed again only by the user
  std::int64_t FiredAtMs = 0;  // Unix milliseconds
  long double FiredPrice = 0;
  std::string Uid;  // the alert's name in the settings file, given by the book when empty

  bool Armed() const { return Enabled && !Fired; }
  // "crosses above 27100.5", "moves 2 % within 15 min"
  std::string Condition() const;
  // What a user must have given: a symbol, a price above 0 (crossings), a percent above 0 and
  // minutes from 1 to 1440 (moves). "" when sound, else the reason.
  std::string Problem() const;
};

struct TqmtAlertFire {
  TqmtAlert Alert;          // as it is now, fired
  long double From = 0;     // a move: the price it moved from
  // "BTCUSDT crossed above 27100.5 (27101.2)", "BTCUSDT moved up 2.1 % within 15 min (26500 → 27056)"
  std::string Text;
};

class TqmtAlertBook {
public:
  using TOnFire = std::function<void(const TqmtAlertFire&)>;

  // Set before prices come; called on the feeding thread, outside the book's lock.
  void SetOnFire(TOnFire aEvent);

  // ---- the user's edits: ids are the book's; an unknown id changes nothing (false)
  int Add(TqmtAlert aAlert);
  bool Change(const TqmtAlert& aAlert);  // its watching starts again (as armed anew)
  bool Remove(int aId);
  bool SetEnabled(int aId, bool aEnabled);
  bool Rearm(int aId);
  std::vector<TqmtAlert> Alerts() const;  // in the order added
  bool Find(int aId, TqmtAlert& aAlert) const;
  // The symbols of alerts that are armed: their prices must keep coming.
  std::vector<std::string> ArmedSymbols() const;

  // ---- the stream: a price of a symbol at a time (Unix milliseconds)
  void OnPrice(const std::string& aSymbol, long double aPrice, std::int64_t aTimeMs);

  // ---- the settings file: [<aSection>] Count, [<aSection>.N] Uid, Symbol, Kind (Above, Below, Move),
  // Price, Percent, Minutes, Enabled, Fired, FiredAt, FiredPrice. Load replaces the book; entries
  // that do not make an alert are skipped. Save first takes in what another program (sharing the
  // file) did since this book last read or wrote it: an alert that appeared there is added here, one
  // that went from there goes here too; an alert both have is written as this book has it.
  void Save(TqmtIniFile& aFile, const std::string& aSection);
  void Load(const TqmtIniFile& aFile, const std::string& aSection);

private:
  struct TWatch {
    TqmtAlert Alert;
    bool HaveLast = false;
    long double Last = 0;
    // A move: prices of the last minutes, kept as rising minima and falling maxima.
    std::deque<std::pair<std::int64_t, long double>> Lows, Highs;
    void Restart();
  };
  // Whether w fires with this price; fills aFire when it does.
  static bool Check(TWatch& w, long double aPrice, std::int64_t aTimeMs, TqmtAlertFire& aFire);
  TWatch* Locate(int aId);
  void Index();

  mutable std::mutex FLock;
  std::vector<TWatch> FWatches;  // in the order added
  std::unordered_map<std::string, std::vector<std::size_t>> FBySymbol;  // symbol -> positions in FWatches
  int FNextId = 1;
  std::unordered_set<std::string> FSynced;  // the uids the file had when this book last read or wrote it
  TOnFire FOnFire;
};

// Prices as the settings file keeps them: the shortest text that reads back equal, "." always.
std::string AlertNumberText(long double aValue);
