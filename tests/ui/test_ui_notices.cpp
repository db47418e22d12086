// Notifications and alerts as the user meets them: desktop notifications sent to a notification
// server on a private session bus (a recording one registered by the test), with the kind's sound or
// none, replacing an order's earlier one, each event once; trading events from the stream and the
// command queue turned into notices once each; an alert set from a chart, the watch list's menu and
// the alerts page, fired by prices from the stream, shown, notified and kept across a restart.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <thread>

#include "qmtAlertsPage.h"
#include "qmtNotifications.h"
#include "qmtNotificationsPage.h"
#include "qmtTraderChart.h"
#include "qmtTraderClient.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderData_Ticker.h"
#include "qmtTraderGrid.h"
#include "qmtTraderMain.h"
#include "qmtTraderSettings.h"
#include "sim_exchange.h"
#include "ui_test_support.h"

#include <fstream>

using namespace qmt_ui_test;

// A notification server that records what it is asked to show.
class RecordingServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  struct Call {
    QString App;
    uint Replaces;
    QString Summary, Body;
    QVariantMap Hints;
    uint Id;
  };
  QList<Call> Calls;

public slots:
  uint Notify(const QString& aApp, uint aReplaces, const QString&, const QString& aSummary, const QString& aBody, const QStringList&,
              const QVariantMap& aHints, int) {
    const uint lId = aReplaces ? aReplaces : FNext++;
    Calls.push_back({aApp, aReplaces, aSummary, aBody, aHints, lId});
    return lId;
  }
  QStringList GetCapabilities() { return {"body", "sound"}; }
  void CloseNotification(uint) {}

private:
  uint FNext = 1;
};

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";

// The server's own connection to the bus, apart from the client's.
QDBusConnection ServerBus() { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, "qmt-test-server"); }

bool StartServer(RecordingServer& aServer) {
  QDBusConnection b = ServerBus();
  return b.registerObject("/org/freedesktop/Notifications", &aServer, QDBusConnection::ExportAllSlots) && b.registerService(kService);
}

void StopServer() {
  QDBusConnection b = ServerBus();
  b.unregisterService(kService);
  b.unregisterObject("/org/freedesktop/Notifications");
}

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
  // Prices as the stream brings them: on a thread of their own.
  void Prices(const std::string& aSymbol, std::vector<long double> aPrices) {
    std::thread([&] {
      for (long double p : aPrices) {
        TqmtTraderTicker t;
        t.SetSymbol(aSymbol);
        t.SetPrice(p);
        DoTicker(t);
      }
    }).join();
  }
};

TqmtTraderOrder Order(const std::string& aId, const std::string& aStatus, long double aFilled, std::int64_t aTime, const char* aType = "LIMIT") {
  TqmtTraderOrder o;
  o.SetId(aId);
  o.SetSymbol("BTCUSDT");
  o.SetOrderSide("BUY");
  o.SetOrderType(aType);
  o.SetSize(0.5);
  o.SetPrice(27000);
  o.SetFilled(aFilled);
  o.SetOrderStatus(aStatus);
  o.SetUpdateTime(aTime);
  return o;
}

TqmtTraderCommandResult Command(std::uint64_t aTicket, TqmtTraderOutcome aOutcome, const std::string& aMessage = "") {
  TqmtTraderCommandResult r;
  r.Kind = TqmtTraderCommandKind::tckOrder;
  r.Outcome = aOutcome;
  r.Ticket = aTicket;
  r.Symbol = "BTCUSDT";
  r.ClientOrderId = "X" + std::to_string(aTicket);
  r.Description = "BUY LIMIT 0.5 BTCUSDT at 27000";
  r.Message = aMessage;
  return r;
}

QStringList Titles(const TqmtNotifications& aList) {
  QStringList l;
  for (const TqmtNotice& n : aList.Notices()) l << n.Title;
  return l;
}

}  // namespace

class TestNotices : public QObject {
  Q_OBJECT
public:
  explicit TestNotices(const std::filesystem::path& aFolder) : FFolder(aFolder) {
    SetTraderSettingsFileName((aFolder / "qmtTrader.ini").string());
  }

private:
  std::filesystem::path FFolder;

private slots:
  void init() { QVERIFY2(QDBusConnection::sessionBus().isConnected(), "the test runs on a private session bus"); }
  void cleanup() {
    StopServer();
    ScreenshotIfFailed();
  }

  void desktopNotificationsReachTheServerOnceWithTheirSound() {
    TqmtNotifications lList;
    TqmtDesktopNotifier lDesktop(QDBusConnection::sessionBus());
    lList.SetDesktop(&lDesktop);
    std::vector<TqmtNoticeKind> lBeeps;
    lList.OnBeep = [&](TqmtNoticeKind k) { lBeeps.push_back(k); };
    auto lNotice = [](TqmtNoticeKind aKind, const std::string& aKey, const std::string& aGroup, const char* aTitle) {
      TqmtNotice n;
      n.Kind = aKind, n.Key = aKey, n.Group = aGroup, n.Title = aTitle, n.Body = "body";
      return n;
    };

    // No server: the list has it, the window beeps, the bus says no one is there.
    QVERIFY(lList.Post(lNotice(TqmtNoticeKind::nkAlert, "a1", "", "Alert: BTCUSDT crosses above 100")));
    QVERIFY(WaitFor([&] { return lDesktop.Failed() == 1; }));
    QCOMPARE(lBeeps.size(), std::size_t(1));
    QVERIFY2(!lList.Post(lNotice(TqmtNoticeKind::nkAlert, "a1", "", "again")), "one event, one notice");
    QCOMPARE(lList.Notices().size(), std::size_t(1));

    RecordingServer lServer;
    QVERIFY(StartServer(lServer));
    QVERIFY(WaitFor([&] { return lDesktop.ServerRunning(); }));
    QVERIFY(lList.Post(lNotice(TqmtNoticeKind::nkPartialFill, "f1", "order:A", "Partly filled: BUY 0.5 BTCUSDT")));
    QVERIFY(WaitFor([&] { return lDesktop.Delivered() == 1; }));
    QCOMPARE(lServer.Calls.size(), 1);
    const RecordingServer::Call c = lServer.Calls[0];
    QCOMPARE(c.App, QString("qmtTrader"));
    QCOMPARE(c.Summary, QString("Partly filled: BUY 0.5 BTCUSDT"));
    QCOMPARE(c.Body, QString("body"));
    QCOMPARE(c.Replaces, 0u);
    QCOMPARE(c.Hints.value("sound-name").toString(), QString("message-new-instant"));
    QVERIFY(!c.Hints.contains("suppress-sound"));
    QCOMPARE(lBeeps.size(), std::size_t(1));  // the server plays the sound

    // The fill of the same order replaces its notification; its sound switched off is kept off.
    lList.SetSoundOn(TqmtNoticeKind::nkFill, false);
    QVERIFY(lList.Post(lNotice(TqmtNoticeKind::nkFill, "f2", "order:A", "Filled: BUY 0.5 BTCUSDT")));
    QVERIFY(WaitFor([&] { return lDesktop.Delivered() == 2; }));
    QCOMPARE(lServer.Calls[1].Replaces, c.Id);
    QVERIFY(lServer.Calls[1].Hints.value("suppress-sound").toBool());
    QVERIFY(!lServer.Calls[1].Hints.contains("sound-name"));
    TqmtNotifications lNext;
    lNext.LoadChoices();
    QVERIFY(!lNext.SoundOn(TqmtNoticeKind::nkFill));
    QVERIFY(lNext.SoundOn(TqmtNoticeKind::nkAlert));
    lList.SetSoundOn(TqmtNoticeKind::nkFill, true);

    // Desktop notifications off: the list only.
    lList.SetDesktopOn(false);
    QVERIFY(lList.Post(lNotice(TqmtNoticeKind::nkRefused, "r1", "", "Order refused")));
    Pump(200);
    QCOMPARE(lServer.Calls.size(), 2);
    QCOMPARE(lList.Notices().size(), std::size_t(4));
    lList.SetDesktopOn(true);

    // The server gone: followed, and the window beeps again.
    StopServer();
    QVERIFY(WaitFor([&] { return !lDesktop.ServerRunning(); }));
  }

  void tradingEventsBecomeNoticesOnce() {
    TqmtNotifications lList;
    TqmtTradeNotices t(lList);
    t.SetSince(1000);
    std::thread lStream([&] {
      t.OnOrder(Order("A", "NEW", 0, 2000));                     // placed: nothing
      t.OnOrder(Order("A", "PARTIALLY_FILLED", 0.2L, 2100));     // partly filled
      t.OnOrder(Order("A", "PARTIALLY_FILLED", 0.2L, 2100));     // the same again (a snapshot): nothing
      t.OnOrder(Order("A", "FILLED", 0.5L, 2200));               // filled
      t.OnOrder(Order("A", "FILLED", 0.5L, 2200));               // again: nothing
      t.OnOrder(Order("A", "PARTIALLY_FILLED", 0.2L, 2100));     // a late, older record: nothing
      t.OnOrder(Order("A", "FILLED", 0, 2200));                  // the order's answer, without the amount: nothing
      t.OnOrder(Order("F", "UNKNOWN", 0, 0));                    // of unknown outcome: the command tells
      t.OnOrder(Order("F", "FILLED", 0, 0));                     // found filled: the command's result says it
      t.OnOrder(Order("F", "FILLED", 0.5L, 2300));               // and the stream's record: nothing more
      t.OnOrder(Order("B", "FILLED", 0.5L, 500));                // filled before the program listened: nothing
      t.OnOrder(Order("C", "FILLED", 0.5L, 3000));               // filled while the program was away
      t.OnOrder(Order("D", "NEW", 0, 2000, "STOP_MARKET"));
      t.OnOrder(Order("D", "TRIGGERED", 0, 2500, "STOP_MARKET"));  // a conditional order triggered
      t.OnOrder(Order("D", "TRIGGERED", 0, 2500, "STOP_MARKET"));  // again: nothing
      t.OnOrder(Order("E", "REJECTED", 0, 2600));                 // the exchange refused it
      t.OnCommand(Command(7, TqmtTraderOutcome::tocRefused, "Account has insufficient balance"));
      t.OnCommand(Command(7, TqmtTraderOutcome::tocRefused, "Account has insufficient balance"));  // nothing
      t.OnCommand(Command(8, TqmtTraderOutcome::tocUnknown, "no answer in time"));
      t.OnCommand(Command(8, TqmtTraderOutcome::tocUnknown, "no answer in time"));  // still looking: nothing
      t.OnCommand(Command(8, TqmtTraderOutcome::tocSettled));
      t.OnCommand(Command(9, TqmtTraderOutcome::tocAccepted));  // nothing
      t.OnConnect();                                            // the first connection: nothing
      t.OnDisconnect();                                         // lost
      t.OnDisconnect();                                         // a failed attempt again: nothing
      t.OnConnect();                                            // back
      t.UserDisconnects(true);
      t.OnDisconnect();  // asked for: nothing
      t.OnConnect();     // nothing
      t.OnDisconnect();  // lost again
    });
    lStream.join();
    QVERIFY(WaitFor([&] { return lList.Notices().size() >= 10; }));
    Pump(100);
    QCOMPARE(Titles(lList), QStringList({"Partly filled: BUY 0.5 BTCUSDT", "Filled: BUY 0.5 BTCUSDT", "Filled: BUY 0.5 BTCUSDT",
                                         "Triggered: BUY 0.5 BTCUSDT", "Rejected: BUY 0.5 BTCUSDT", "Order refused",
                                         "Outcome unknown: being looked up", "Outcome known: the order is on the exchange",
                                         "Connection lost", "Connection back", "Connection lost"}));
    const auto& n = lList.Notices();
    QCOMPARE(n[0].Kind, TqmtNoticeKind::nkPartialFill);
    QCOMPARE(n[0].Body, QString::fromUtf8("BTCUSDT BUY 0.2 of 0.5 at 27000 · PARTIALLY_FILLED"));
    QCOMPARE(n[1].Kind, TqmtNoticeKind::nkFill);
    QCOMPARE(n[1].Body, QString::fromUtf8("BTCUSDT BUY 0.5 at 27000 · FILLED"));
    QCOMPARE(n[3].Kind, TqmtNoticeKind::nkTriggered);
    QCOMPARE(n[4].Kind, TqmtNoticeKind::nkRefused);
    QCOMPARE(n[5].Kind, TqmtNoticeKind::nkRefused);
    QCOMPARE(n[5].Body, QString("BUY LIMIT 0.5 BTCUSDT at 27000: Account has insufficient balance"));
    QCOMPARE(n[6].Kind, TqmtNoticeKind::nkUnknown);
    QCOMPARE(n[8].Kind, TqmtNoticeKind::nkConnection);
  }

  // Against the simulated exchange: the account's connection drops, an order fills meanwhile; the
  // user hears of the loss, of the fill once (read back after the reconnection) and of the return,
  // and a second outage repeats nothing of the first.
  void anOrderThatFillsDuringAnOutageIsNotifiedOnce() {
    const std::string lAccount = (FFolder / "account.json").string();
    std::ofstream(lAccount) << R"({"spot":{"orders":[{"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","price":20000,)"
                               R"("quantity":0.1,"clientOrderId":"fills"}]}})";
    qmt_test::SimExchange lExchange({"--account", lAccount, "--price-speed", "0"});
    lExchange.PointAt();
    TqmtNotifications lList;
    TqmtTradeNotices t(lList);
    TqmtTraderClient_Binance c;
    c.GetWSClient().WatchDog.Interval = 1;
    c.AccountRetryMs = 200;
    t.Attach(c);
    QVERIFY2(c.Initialize("qmt-sim-key", "qmt-sim-secret", false, 0, false), c.LastConnectionError().c_str());
    QVERIFY(WaitFor([&] { return c.AccountSnapshots() >= 1; }));
    auto lCount = [&](const QString& aTitle) {
      int n = 0;
      for (const TqmtNotice& e : lList.Notices()) n += e.Title == aTitle ? 1 : 0;
      return n;
    };
    Pump(300);
    QCOMPARE(lList.Notices().size(), std::size_t(0));  // an open order known at sign-in is no news

    for (int lOutage = 1; lOutage <= 2; ++lOutage) {
      const std::uint64_t lBefore = c.AccountSnapshots();
      lExchange.Control(0, "drop-user?ms=1500");
      QVERIFY(WaitFor([&] { return lCount("Connection lost") == lOutage; }));
      if (lOutage == 1) lExchange.Control(0, "fill?clientOrderId=fills");
      QVERIFY(WaitFor([&] { return c.AccountSnapshots() > lBefore && lCount("Connection back") == lOutage; }, 20000));
      QVERIFY(WaitFor([&] { return lCount("Filled: BUY 0.1 BTCUSDT") == 1; }));
      Pump(500);
      QCOMPARE(lCount("Filled: BUY 0.1 BTCUSDT"), 1);
      QCOMPARE(lCount("Connection lost"), lOutage);
    }
    QCOMPARE(lList.Notices().size(), std::size_t(5));
    for (const TqmtNotice& e : lList.Notices())
      if (e.Kind == TqmtNoticeKind::nkFill) QCOMPARE(e.Body, QString::fromUtf8("BTCUSDT BUY 0.1 at 20000 · FILLED"));
    t.Detach();
    c.Disconnect();
  }

  void anAlertFiresInTheWindowAndComesBack() {
    std::filesystem::remove(FFolder / "qmtTrader.ini");
    RecordingServer lServer;
    QVERIFY(StartServer(lServer));
    FeedClient c;
    c.RegisterTraderClient();
    c.List({"BTCUSDT", "ETHUSDT"});
    {
      TFRMTrader_Binance w;
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      QVERIFY(WaitFor([&] { return w.Notifications().Desktop()->ServerRunning(); }));
      TFRAMEAlerts& a = *w.FFRAMEAlerts;

      // From a chart: a right-click above the market offers "above" first.
      w.OnNewChartTickerEvent(nullptr, "BTCUSDT");
      auto* lChart = FindFrame<TFRAMEChartTicker>(w.PageControl1->currentWidget());
      QVERIFY(lChart);
      QMenu* lMenu = lChart->MakeAlertMenu(100.000001);
      QCOMPARE(lMenu->actions().size(), 2);
      QCOMPARE(lMenu->actions()[0]->text(), QString("Alert when above 100"));
      QCOMPARE(lMenu->actions()[1]->text(), QString("Alert when below 100"));
      lMenu->actions()[0]->trigger();
      delete lMenu;
      lChart->ReadAccountLines();
      QCOMPARE(lChart->Lines(), (std::vector<std::pair<double, std::string>>{{100, "Alert crosses above 100"}}));
      w.btnCloseTabClick();  // the chart goes; the alert stays
      QCOMPARE(a.grid->rowCount(), 1);
      QCOMPARE(a.grid->item(0, 1)->text(), QString("crosses above 100"));
      QCOMPARE(a.grid->item(0, 2)->text(), QString("Armed"));

      // From the watch list's menu: the dialog, filled in with the row's symbol and price.
      TqmtTraderTicker t;
      t.SetSymbol("ETHUSDT");
      t.SetPrice(2000);
      GetTraderDataTicker().UpdateTicker(t);
      w.FFRAMEGridTicker->dsGrid()->Refresh();
      QTimer::singleShot(0, [] {
        WaitFor([] { return dynamic_cast<TFRMAlertEdit*>(QApplication::activeModalWidget()) != nullptr; });
        auto* d = dynamic_cast<TFRMAlertEdit*>(QApplication::activeModalWidget());
        if (!d) return;
        if (d->cboSymbol->currentText() != "ETHUSDT" || d->txtPrice->text() != "2000") return d->reject();
        d->cboKind->setCurrentIndex(2);
        d->cboSymbol->setCurrentText("NOSUCHUSDT");  // not listed: refused, the dialog stays
        d->btnOk->click();
        if (!d->isVisible() || d->lblProblem->text() != "NOSUCHUSDT is not listed on this market") return;
        d->cboSymbol->setCurrentText("ethusdt");
        d->spnPercent->setValue(1.5);
        d->spnMinutes->setValue(10);
        d->btnOk->click();
      });
      QMenu* lRows = w.FFRAMEGridTicker->MakeRowMenu(0);
      QCOMPARE(lRows->actions()[0]->text(), QString("New alert..."));
      lRows->actions()[0]->trigger();
      delete lRows;
      QCOMPARE(a.grid->rowCount(), 2);
      QCOMPARE(a.grid->item(1, 0)->text(), QString("ETHUSDT"));
      QCOMPARE(a.grid->item(1, 1)->text(), QString("moves 1.5 % within 10 min"));
      QVERIFY(c.StreamsHeld("BTCUSDT"));  // an armed alert keeps its symbol's prices coming

      // Prices from the stream: the first is only where the market is, the crossing fires once.
      w.PageControl1->setCurrentWidget(w.tabTicker);
      c.Prices("BTCUSDT", {99, 99.5, 100.2, 99, 101});
      QVERIFY(WaitFor([&] { return w.Notifications().Notices().size() == 1; }));
      Pump(200);
      QCOMPARE(w.Notifications().Notices().size(), std::size_t(1));
      const TqmtNotice& n = w.Notifications().Notices().front();
      QCOMPARE(n.Kind, TqmtNoticeKind::nkAlert);
      QCOMPARE(n.Title, QString("Alert: BTCUSDT crosses above 100"));
      QCOMPARE(n.Body, QString("BTCUSDT crossed above 100 (100.2)"));
      QCOMPARE(a.grid->item(0, 2)->text(), QString("Fired"));
      QCOMPARE(a.grid->item(0, 4)->text(), QString("100.2"));
      QVERIFY(!c.StreamsHeld("BTCUSDT"));  // a fired alert needs no prices
      QCOMPARE(w.PageControl1->tabText(w.PageControl1->indexOf(w.tabNotifications)), QString("Notifications (1)"));
      QCOMPARE(w.FFRAMENotifications->grid->rowCount(), 1);
      QVERIFY(WaitFor([&] { return lServer.Calls.size() == 1; }));
      QCOMPARE(lServer.Calls[0].Hints.value("sound-name").toString(), QString("alarm-clock-elapsed"));
      w.PageControl1->setCurrentWidget(w.tabNotifications);
      QCOMPARE(w.PageControl1->tabText(w.PageControl1->indexOf(w.tabNotifications)), QString("Notifications"));

      // Switched off, the ETHUSDT alert is kept but not watched.
      a.grid->selectRow(1);
      a.SwitchSelected();
      QCOMPARE(a.grid->item(1, 2)->text(), QString("Off"));
      QVERIFY(!c.StreamsHeld("ETHUSDT"));
      w.close();
    }
    // The next start: the alerts as they were left, the fired one still fired.
    {
      TFRMTrader_Binance w;
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      TFRAMEAlerts& a = *w.FFRAMEAlerts;
      QCOMPARE(a.grid->rowCount(), 2);
      QCOMPARE(a.grid->item(0, 2)->text(), QString("Fired"));
      QCOMPARE(a.grid->item(1, 2)->text(), QString("Off"));
      // Re-armed by the user, it fires on the next crossing.
      a.grid->clearSelection();
      a.grid->selectRow(0);
      a.RearmSelected();
      QCOMPARE(a.grid->item(0, 2)->text(), QString("Armed"));
      c.Prices("BTCUSDT", {101});
      Pump(200);
      QCOMPARE(w.Notifications().Notices().size(), std::size_t(0));  // not on the first price after arming
      c.Prices("BTCUSDT", {99, 100});
      QVERIFY(WaitFor([&] { return w.Notifications().Notices().size() == 1; }));
      a.grid->selectRow(0);
      a.DeleteSelected();
      QCOMPARE(a.grid->rowCount(), 1);
      w.close();
    }
    QCOMPARE(GetTraderSettings().ReadInteger("Alerts", "Count", 0), 1);
  }
};

QMT_UI_TEST_MAIN(TestNotices)
#include "test_ui_notices.moc"
