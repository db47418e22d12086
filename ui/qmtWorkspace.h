// The main window's workspace, kept in the settings file so that the next start comes back as the
// user left it: the window's place, size and state, the open chart and trading pages (kind, symbol,
// order, the active one) and each page's choices (window, candles and interval, book and its levels,
// trades, volume; on a trading page also the ladder, the tape, the dividers and the bottom tab).
//
//   [Workspace]        Geometry, State (the window's, Base64), Pages, Active (the page's number, 0
//                      for a fixed page), ActiveFixed (Ticker, Alerts or Notifications, when one of
//                      those was shown), WatchColumns (the watch list's columns in order with
//                      widths), WatchSort ("CHANGE desc")
//   [Workspace.PageN]  Kind (Chart, Trader), Symbol, Window, View, Interval, Book, Levels, Trades,
//                      Volume, Ladder, Tape, Market, Split (dividers, "400,190"), Tab
//
// It is written whenever it changed (looked at every second, and at once when a page opens, closes
// or moves), never only at exit, so a crash loses at most the last second. Restore opens the pages
// again after the sign-in; a page whose symbol the market no longer lists is skipped with a line in
// the log. UI thread only.
#pragma once

#include <QTimer>

#include <map>
#include <string>

class TFRMTrader;

class TqmtWorkspace {
public:
  using TState = std::map<std::string, std::map<std::string, std::string>>;  // section -> key -> value

  explicit TqmtWorkspace(TFRMTrader& aWindow);
  ~TqmtWorkspace();
  TqmtWorkspace(const TqmtWorkspace&) = delete;
  TqmtWorkspace& operator=(const TqmtWorkspace&) = delete;
  // The workspace as the window shows it now.
  TState Capture() const;
  // Written when it differs from what was written last; true when it wrote.
  bool Save();
  // The window's geometry and state, and with aPages the pages. Symbols not listed are skipped.
  void Restore(bool aPages);
  // Saving from now on: a look every second, and at once when the pages change. Only one program
  // saves a settings file's workspace (it holds "<settings>.workspace.lock" while it runs): a second
  // one open at the same time keeps its layout to itself, says so in the log, and returns false.
  bool Start();

private:
  TFRMTrader& FWindow;
  TState FSaved;
  QTimer FTimer;
  QObject FContext;  // the window's signals reach this object only while it lives
  int FLock = -1;     // the workspace lock's descriptor while this one saves
};
