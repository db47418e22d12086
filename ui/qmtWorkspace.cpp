/*
 * Records the main window's layout as a section-to-key-to-value map, writes only what changed
 * since the last write, and reads it back. Capture reads the window's geometry and state, the
 * watch list's columns and sort, and each runtime page that Pages finds, numbering them from 1.
 * Save compares that map with FSaved, the map it last wrote. It writes the changed keys and erases
 * the sections of pages past the new count, all in one WriteMany. Restore reads the file back,
 * copying each page's choices into its symbol's chart settings before opening the page. Start must
 * hold the lock file before any saving begins; it then arms the one-second timer and the tab
 * signals.
 */
#include "qmtWorkspace.h"

#include <QByteArray>
#include <QSplitter>
#include <QTabBar>
#include <QToolBar>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "qmtTraderBroker.h"
#include "qmtTraderChart.h"
#include "qmtTraderClient.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderFrame.h"
#include "qmtTraderGrid.h"
#include "qmtTraderMain.h"
#include "qmtTraderSettings.h"
#include "qmtTraderData.h"

namespace {

// Each market has its layout ("Workspace" on spot, as of old; "USDM:Workspace" ...).
std::string Section() { return TraderMarketSection("Workspace"); }

// The splitter's pane sizes joined with commas, e.g. panes of 400 and 190 give "400,190".
std::string Sizes(const QSplitter* aSplitter) {
  std::string lText;
  for (int s : aSplitter->sizes()) {
    if (!lText.empty()) lText.push_back(',');
    lText += std::to_string(s);
  }
  return lText;
}

// All or nothing: one part that is not a number or is negative keeps the current sizes, and so
// does a list whose length differs from the pane count, e.g. "400,190" on a three-pane splitter.
void SetSizes(QSplitter* aSplitter, const std::string& aText) {
  QList<int> lSizes;
  for (const QString& p : QString::fromStdString(aText).split(',', Qt::SkipEmptyParts)) {
    bool lOk = false;
    const int v = p.toInt(&lOk);
    if (!lOk || v < 0) return;  // a damaged value leaves the default
    lSizes << v;
  }
  if (lSizes.size() == aSplitter->count()) aSplitter->setSizes(lSizes);
}

std::string Bool(bool aValue) { return aValue ? "1" : "0"; }

// The runtime pages in tab order, each with its chart (and its trading frame, when it is one).
struct TPage {
  QWidget* Sheet;
  TFRAMEChartTicker* Chart;
  TFRAMETraderBinance* Trader;
};

// The exact class must match, so a subclass of TTabSheetRuntime is not counted. A runtime sheet
// without a chart frame is skipped too, so page numbers count only pages with charts.
std::vector<TPage> Pages(const TFRMTrader& w) {
  std::vector<TPage> lPages;
  for (int i = 0; i < w.PageControl1->count(); ++i) {
    QWidget* lSheet = w.PageControl1->widget(i);
    if (lSheet->metaObject() != &TTabSheetRuntime::staticMetaObject) continue;
    auto* lTrader = FindFrame<TFRAMETraderBinance>(lSheet);
    auto* lChart = FindFrame<TFRAMEChartTicker>(lSheet);
    if (lChart) lPages.push_back({lSheet, lChart, lTrader});
  }
  return lPages;
}

// The fixed pages a user may leave shown, by name (the log page is shown only on demand).
struct TFixedPage {
  const char* Name;
  // A pointer to a member, so the table can be constexpr and each name resolves to this window's
  // sheet.
  QWidget* TFRMTrader::*Sheet;
};
constexpr TFixedPage kFixedPages[] = {
    {"Ticker", &TFRMTrader::tabTicker}, {"Alerts", &TFRMTrader::tabAlerts}, {"Notifications", &TFRMTrader::tabNotifications}};

// Gives "" for runtime pages and for the log page, so ActiveFixed is then written empty.
std::string FixedPageName(const TFRMTrader& aWindow, const QWidget* aSheet) {
  for (const TFixedPage& p : kFixedPages)
    if (aWindow.*p.Sheet == aSheet) return p.Name;
  return "";
}

QWidget* FixedPage(const TFRMTrader& aWindow, const std::string& aName) {
  for (const TFixedPage& p : kFixedPages)
    if (aName == p.Name) return aWindow.*p.Sheet;
  return nullptr;
}

}  // namespace

// FContext is the receiver, so the timer's lambda is disconnected once this object is destroyed.
TqmtWorkspace::TqmtWorkspace(TFRMTrader& aWindow) : FWindow(aWindow) {
  FTimer.setInterval(1000);
  QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { Save(); });
}

TqmtWorkspace::TState TqmtWorkspace::Capture() const {
  TState s;
  auto& w = s[Section()];
  w["Geometry"] = FWindow.saveGeometry().toBase64().toStdString();
  w["State"] = FWindow.saveState().toBase64().toStdString();
  w["WatchColumns"] = FWindow.FFRAMEGridTicker->ColumnLayout();
  w["WatchSort"] = FWindow.FFRAMEGridTicker->SortText();
  const std::vector<TPage> lPages = Pages(FWindow);
  w["Pages"] = std::to_string(lPages.size());
  // Stays 0 unless the current page is a runtime page. If it is the third one, the loop below sets
  // "3".
  w["Active"] = "0";
  w["ActiveFixed"] = FixedPageName(FWindow, FWindow.PageControl1->currentWidget());
  for (std::size_t i = 0; i < lPages.size(); ++i) {
    const TPage& p = lPages[i];
    if (FWindow.PageControl1->currentWidget() == p.Sheet) w["Active"] = std::to_string(i + 1);
    auto& e = s[Section() + ".Page" + std::to_string(i + 1)];
    e["Kind"] = p.Trader ? "Trader" : "Chart";
    e["Symbol"] = p.Chart->Symbol();
    e["Window"] = std::to_string(p.Chart->ViewSeconds());
    e["View"] = p.Chart->CandlesShown() ? "Candles" : "Line";
    e["Interval"] = p.Chart->Interval();
    e["Book"] = Bool(p.Chart->BookDepth());
    e["Levels"] = std::to_string(p.Chart->BookLevel());
    e["Trades"] = Bool(p.Chart->Trades());
    e["Volume"] = Bool(p.Chart->Volume());
    if (p.Trader) {
      // A trading frame without that button is recorded as "0".
      e["Ladder"] = Bool(p.Trader->btnLadder && p.Trader->btnLadder->isChecked());
      e["Tape"] = Bool(p.Trader->btnTape && p.Trader->btnTape->isChecked());
      e["Market"] = Sizes(p.Trader->splitMarket);
      e["Split"] = Sizes(p.Trader->splitMain);
      e["Tab"] = std::to_string(p.Trader->pageBottom->currentIndex());
    }
  }
  return s;
}

bool TqmtWorkspace::Save() {
  TState s = Capture();
  // An identical map means nothing changed: no file access, false.
  if (s == FSaved) return false;
  TqmtIniFile& f = GetTraderSettings();
  // Pages no longer open lose their sections.
  int lOld = 0;
  const auto lWas = FSaved.find(Section());
  // The previous page count comes from the last written map. On the first save after Start that
  // map is empty, so the count is read from the file instead. Example: the file says 5 pages and 3
  // are open now, so Page4 and Page5 are erased.
  if (lWas != FSaved.end()) lOld = std::atoi(lWas->second.count("Pages") ? lWas->second.at("Pages").c_str() : "0");
  else lOld = f.ReadInteger(Section(), "Pages", 0);
  const int lNew = std::atoi(s[Section()]["Pages"].c_str());
  std::vector<std::string> lErase;
  for (int i = lNew + 1; i <= lOld; ++i) lErase.push_back(Section() + ".Page" + std::to_string(i));
  // What changed, in one write of the file (each write syncs it, on this thread).
  std::vector<TqmtIniFile::TEntry> lChanged;
  // A whole section is new when FSaved has no such section. Otherwise only keys that are missing
  // or differ from before are written.
  for (const auto& [lSection, lKeys] : s) {
    const auto lPrevious = FSaved.find(lSection);
    for (const auto& [k, v] : lKeys)
      if (lPrevious == FSaved.end() || !lPrevious->second.count(k) || lPrevious->second.at(k) != v) lChanged.push_back({lSection, k, v});
  }
  f.WriteMany(lChanged, lErase);
  // Updated only after the write, so the next comparison is against what the file now holds.
  FSaved = std::move(s);
  return true;
}

void TqmtWorkspace::Restore(bool aPages) {
  TqmtIniFile& f = GetTraderSettings();
  // An empty or undecodable value leaves the window's default geometry. The same holds for the
  // state below.
  const QByteArray lGeometry = QByteArray::fromBase64(QByteArray::fromStdString(f.ReadString(Section(), "Geometry", "")));
  if (!lGeometry.isEmpty()) FWindow.restoreGeometry(lGeometry);
  const QByteArray lState = QByteArray::fromBase64(QByteArray::fromStdString(f.ReadString(Section(), "State", "")));
  if (!lState.isEmpty()) FWindow.restoreState(lState);
  FWindow.FFRAMEGridTicker->SetColumnLayout(f.ReadString(Section(), "WatchColumns", ""));
  FWindow.FFRAMEGridTicker->SetSortText(f.ReadString(Section(), "WatchSort", ""));
  // Selected before the pages open, so it is also the fallback when no saved runtime page becomes
  // active.
  QWidget* lFixed = FixedPage(FWindow, f.ReadString(Section(), "ActiveFixed", ""));
  if (lFixed) FWindow.PageControl1->setCurrentWidget(lFixed);
  if (!aPages) return;
  TqmtTraderClient* c = GetTraderClient();
  // Clamped to 0..200, so a damaged count cannot open an unbounded number of pages.
  const int lCount = std::clamp(f.ReadInteger(Section(), "Pages", 0), 0, 200);
  const int lActive = f.ReadInteger(Section(), "Active", 0);
  QWidget* lActiveSheet = nullptr;
  for (int i = 1; i <= lCount; ++i) {
    const std::string lSection = Section() + ".Page" + std::to_string(i);
    const std::string lKind = f.ReadString(lSection, "Kind", ""), lSymbol = f.ReadString(lSection, "Symbol", "");
    if (lSymbol.empty() || (lKind != "Chart" && lKind != "Trader")) continue;
    // Only a list read from the exchange says a symbol is not listed (futures read theirs later).
    if (!c || (c->SymbolListKnown() && !c->Broker().Symbols().GetSymbol(lSymbol))) {
      GetTraderDataLog().Notice("workspace: " + lSymbol + " is not listed on this market: its " + (lKind == "Trader" ? "trading" : "chart") +
                                " page is not opened again");
      continue;
    }
    // The page's own choices first, so the chart opens with them (its history for its window).
    const std::string lChart = lSymbol + ".Chart";
    // Written into the symbol's own chart section before the page opens, because the new frame
    // reads its settings from there. The defaults are 300, "Line" and "1m".
    f.WriteInteger(lChart, "Window", f.ReadInteger(lSection, "Window", 300));
    f.WriteString(lChart, "View", f.ReadString(lSection, "View", "Line"));
    f.WriteString(lChart, "Interval", f.ReadString(lSection, "Interval", "1m"));
    if (lKind == "Trader") {
      // The ladder and tape choices are shared by all trading pages, so they are rewritten for
      // each page just before it opens.
      f.WriteBool("TradingPage", "Ladder", f.ReadBool(lSection, "Ladder", true));
      f.WriteBool("TradingPage", "Tape", f.ReadBool(lSection, "Tape", true));
      FWindow.OnNewChartTraderEvent(nullptr, lSymbol);
    } else {
      FWindow.OnNewChartTickerEvent(nullptr, lSymbol);
    }
    // Relies on the open handler making the new page the active last page.
    QWidget* lSheet = FWindow.PageControl1->currentWidget();
    auto* lFrame = FindFrame<TFRAMEChartTicker>(lSheet);
    if (!lFrame) continue;
    // Toggled through the click handlers only when the saved value differs, so each ends in the
    // saved state.
    if (f.ReadBool(lSection, "Book", false) != lFrame->BookDepth()) lFrame->btnBookDepthClick();
    lFrame->SetBookDepthLevel(f.ReadInteger(lSection, "Levels", 5));
    if (f.ReadBool(lSection, "Trades", false) != lFrame->Trades()) lFrame->btnTradesClick();
    if (f.ReadBool(lSection, "Volume", false) != lFrame->Volume()) lFrame->btnVolumeClick();
    if (auto* t = FindFrame<TFRAMETraderBinance>(lSheet)) {
      SetSizes(t->splitMarket, f.ReadString(lSection, "Market", ""));
      SetSizes(t->splitMain, f.ReadString(lSection, "Split", ""));
      const int lTab = f.ReadInteger(lSection, "Tab", 0);
      // An index outside the bottom tabs' range is ignored.
      if (lTab >= 0 && lTab < t->pageBottom->count()) t->pageBottom->setCurrentIndex(lTab);
    }
    // Compared with the saved page number, so a skipped earlier page does not shift which page
    // becomes active.
    if (i == lActive) lActiveSheet = lSheet;
  }
  if (lActiveSheet) FWindow.PageControl1->setCurrentWidget(lActiveSheet);
  else FWindow.PageControl1->setCurrentWidget(lFixed ? lFixed : FWindow.tabTicker);
}

TqmtWorkspace::~TqmtWorkspace() {
  // Closing the descriptor releases the flock, so another program can take the workspace.
  if (FLock >= 0) ::close(FLock);
}

bool TqmtWorkspace::Start() {
  // Two programs writing one layout would leave a mix of both: the first one open keeps it.
  const std::string lPath = GetTraderSettings().FileName() + ".workspace.lock";
  // O_NOFOLLOW refuses a symbolic link at that path, and mode 0600 limits a new file to its owner.
  FLock = ::open(lPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // LOCK_NB returns at once when another process holds the lock; the window keeps running but
  // never saves.
  if (FLock >= 0 && ::flock(FLock, LOCK_EX | LOCK_NB) != 0) {
    ::close(FLock);
    FLock = -1;
    GetTraderDataLog().Notice("workspace: another qmtTrader is open with " + GetTraderSettings().FileName() +
                              ": this window's layout is not saved");
    return false;
  }
  // Emptied so that the first Save sees every key as changed and writes the whole workspace.
  FSaved = TState();  // the first look writes what is shown
  Save();
  FTimer.start();
  // Pages opened, closed or moved: written at once.
  QObject::connect(FWindow.PageControl1, &QTabWidget::currentChanged, &FContext, [this](int) { Save(); });
  QObject::connect(FWindow.PageControl1->tabBar(), &QTabBar::tabMoved, &FContext, [this](int, int) { Save(); });
  return true;
}
