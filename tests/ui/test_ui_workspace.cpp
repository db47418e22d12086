// The workspace across restarts: chart and trading pages on several symbols with their choices, the
// window's geometry and the active page saved and restored equal; saved on a change without any exit
// (a killed program keeps the last change); a page whose symbol is no longer listed skipped with a log
// line; a fresh start without pages.
#include <QHeaderView>
#include <QSplitter>
#include <QTest>

#include "qmtTraderChart.h"
#include "qmtTraderClient.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderFrame.h"
#include "qmtTraderGrid.h"
#include "qmtTraderMain.h"
#include "qmtTraderSettings.h"
#include "qmtWorkspace.h"
#include "ui_test_support.h"

using namespace qmt_ui_test;

namespace {

class FeedClient : public TqmtTraderClient {
public:
  ~FeedClient() override { StopCommands(); }
  void List(const std::vector<std::string>& aSymbols) {
    for (const auto& s : aSymbols) {
      TqmtTraderSymbol y;
      y.SetSymbol(s);
      Broker().Symbols().AddSymbol(y);
    }
  }
};

bool Logged(const std::string& aText) {
  for (const TqmtRowRef& r : GetTraderDataLog().CDSLog().Rows())
    for (const auto& v : *r.Values)
      if (TqmtField::ValueToText(v).find(aText) != std::string::npos) return true;
  return false;
}

TFRAMEChartTicker* ChartOf(TFRMTrader& w) { return FindFrame<TFRAMEChartTicker>(w.PageControl1->currentWidget()); }

}  // namespace

class TestWorkspace : public QObject {
  Q_OBJECT
public:
  explicit TestWorkspace(const std::filesystem::path& aFolder) : FFolder(aFolder) {
    SetTraderSettingsFileName((aFolder / "qmtTrader.ini").string());
  }

private:
  std::filesystem::path FFolder;
  std::unique_ptr<FeedClient> FClient;

private slots:
  void init() {
    std::filesystem::remove(FFolder / "qmtTrader.ini");
    FClient = std::make_unique<FeedClient>();
    FClient->RegisterTraderClient();
    FClient->List({"BTCUSDT", "ETHUSDT", "BNBUSDT"});
  }
  void cleanup() {
    ScreenshotIfFailed();
    FClient.reset();
  }

  // Three pages with their choices, the window moved and sized, the trading page active: a new
  // window restores the same, and it was on file before any exit.
  void aWorkspaceComesBackAsItWasLeft() {
    TqmtWorkspace::TState lLeft;
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      ws.Restore(true);
      w.show();
      QVERIFY(ws.Start());
      {
        // A second program open with the same settings file keeps its layout to itself.
        TFRMTrader_Binance lOther;
        TqmtWorkspace lOtherWorkspace(lOther);
        QVERIFY(!lOtherWorkspace.Start());
        QVERIFY(Logged("another qmtTrader is open with"));
      }
      w.setGeometry(60, 70, 1100, 700);
      w.OnNewChartTickerEvent(nullptr, "BTCUSDT");
      TFRAMEChartTicker* a = ChartOf(w);
      a->SetView(3600);
      a->btnVolumeClick();
      a->btnBookDepthClick();
      a->SetBookDepthLevel(10);
      w.OnNewChartTraderEvent(nullptr, "ETHUSDT");
      auto* t = FindFrame<TFRAMETraderBinance>(w.PageControl1->currentWidget());
      t->ShowTape(false);
      t->pageBottom->setCurrentIndex(2);
      t->splitMain->setSizes({350, 240});
      w.OnNewChartTickerEvent(nullptr, "BNBUSDT");
      ChartOf(w)->SetInterval("5m");
      ChartOf(w)->SetCandles(true);
      ChartOf(w)->btnTradesClick();
      w.PageControl1->setCurrentIndex(w.PageControl1->indexOf(t->parentWidget()));
      // The watch list sorted by its change, its volume moved first and widened.
      w.FFRAMEGridTicker->SetSortText("CHANGE desc");
      QHeaderView* h = w.FFRAMEGridTicker->grid->horizontalHeader();
      h->moveSection(h->count() - 1, 1);
      h->resizeSection(h->logicalIndex(1), 140);
      QCoreApplication::processEvents();
      lLeft = ws.Capture();
      // No exit: what the timer wrote within a second is what a killed program leaves.
      QVERIFY(WaitFor([&] { return GetTraderSettings().ReadString("Workspace.Page3", "View", "") == "Candles" &&
                                   GetTraderSettings().ReadInteger("Workspace", "Active", 0) == 2 &&
                                   GetTraderSettings().ReadString("Workspace", "WatchSort", "") == "CHANGE desc"; }, 3000));
      QCOMPARE(GetTraderSettings().ReadString("Workspace.Page2", "Tape", ""), std::string("0"));
      QCOMPARE(GetTraderSettings().ReadInteger("Workspace.Page2", "Tab", -1), 2);
      QCOMPARE(GetTraderSettings().ReadString("Workspace.Page1", "Levels", ""), std::string("10"));
    }
    const auto& lPages = lLeft.at("Workspace");
    QCOMPARE(lPages.at("Pages"), std::string("3"));
    QCOMPARE(lPages.at("Active"), std::string("2"));
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      ws.Restore(true);
      w.show();
      QCoreApplication::processEvents();
      const TqmtWorkspace::TState lBack = ws.Capture();
      for (const char* lPage : {"Workspace.Page1", "Workspace.Page2", "Workspace.Page3"}) QCOMPARE(lBack.at(lPage), lLeft.at(lPage));
      QCOMPARE(lBack.at("Workspace").at("Active"), std::string("2"));
      QCOMPARE(lBack.at("Workspace").at("WatchSort"), std::string("CHANGE desc"));
      QCOMPARE(lBack.at("Workspace").at("WatchColumns"), lLeft.at("Workspace").at("WatchColumns"));
      QVERIFY(lBack.at("Workspace").at("WatchColumns").rfind("SYMBOL 117,QUOTE_VOLUME 140,", 0) == 0);
      QCOMPARE(lBack.at("Workspace").at("Pages"), std::string("3"));
      QCOMPARE(w.geometry().size(), QSize(1100, 700));
      QVERIFY(FindFrame<TFRAMETraderBinance>(w.PageControl1->currentWidget()) != nullptr);
    }
  }

  // A symbol the market no longer lists: its page is skipped and the log says so; "--fresh": no pages.
  // The fixed page that was shown (Alerts here) is shown again either way.
  void unlistedSymbolsAreSkippedAndAFreshStartHasNoPages() {
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      w.OnNewChartTickerEvent(nullptr, "BTCUSDT");
      w.OnNewChartTraderEvent(nullptr, "ETHUSDT");
      w.PageControl1->setCurrentWidget(w.tabAlerts);  // a fixed page left shown comes back too
      QVERIFY(ws.Save());
      QVERIFY2(!ws.Save(), "nothing changed: nothing written");
    }
    FClient = std::make_unique<FeedClient>();
    FClient->RegisterTraderClient();
    FClient->List({"BTCUSDT"});
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      ws.Restore(true);
      QCOMPARE(w.PageControl1->count(), 5);  // Ticker, Log (hidden), Alerts, Notifications and BTCUSDT's chart
      QVERIFY(Logged("ETHUSDT is not listed on this market"));
      QCOMPARE(w.PageControl1->currentWidget(), w.tabAlerts);
    }
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      ws.Restore(false);
      QCOMPARE(w.PageControl1->count(), 4);
      QCOMPARE(w.PageControl1->currentWidget(), w.tabAlerts);
    }
  }

  // Each market has its own layout: a futures session's pages do not replace the spot ones.
  void eachMarketHasItsOwnWorkspace() {
    SetTraderDataMarket("USDM");
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      w.OnNewChartTraderEvent(nullptr, "ETHUSDT");
      QVERIFY(ws.Save());
    }
    QCOMPARE(GetTraderSettings().ReadString("USDM:Workspace.Page1", "Symbol", ""), std::string("ETHUSDT"));
    SetTraderDataMarket("");
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      w.OnNewChartTickerEvent(nullptr, "BTCUSDT");
      QVERIFY(ws.Save());
    }
    SetTraderDataMarket("USDM");
    {
      // Signed in to futures, whose symbol list is read only when first asked: nothing says the
      // page's symbol is not listed, so its page comes back.
      struct NotYetRead : FeedClient {
        bool SymbolListKnown() const override { return false; }
      };
      FClient = std::make_unique<NotYetRead>();
      FClient->RegisterTraderClient();
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      ws.Restore(true);
      QCOMPARE(w.PageControl1->count(), 5);
      QVERIFY(FindFrame<TFRAMETraderBinance>(w.PageControl1->widget(4)) != nullptr);
    }
    FClient = std::make_unique<FeedClient>();
    FClient->RegisterTraderClient();
    FClient->List({"BTCUSDT", "ETHUSDT", "BNBUSDT"});
    SetTraderDataMarket("");
    {
      TFRMTrader_Binance w;
      TqmtWorkspace ws(w);
      ws.Restore(true);
      QCOMPARE(w.PageControl1->count(), 5);
      QVERIFY(FindFrame<TFRAMEChartTicker>(w.PageControl1->widget(4)) != nullptr);
      QVERIFY(FindFrame<TFRAMETraderBinance>(w.PageControl1->widget(4)) == nullptr);
    }
  }
};

QMT_UI_TEST_MAIN(TestWorkspace)
#include "test_ui_workspace.moc"
