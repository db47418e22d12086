/*
 * Builds and runs the trading main window: a tool bar, an alarm bar over a tab control with the
 * fixed ticker, log, alerts and notifications pages, runtime chart and trading pages, and a
 * three-panel status bar. The trader client's listeners call in off the UI thread, and each
 * handler only posts a queued call to the window. The posted code reads the client's feed states
 * and tells every frame found under a root widget whether it is stale, account-stale or
 * unprotected. A one-second timer, started on each show, refreshes the title, the account totals
 * and the connection text. Closing asks about working brackets first, and about anything else left
 * open only when no bracket question was asked.
 */
#include "qmtTraderMain.h"

#include <QCloseEvent>
#include <QTime>
#include <QShowEvent>
#include <QVBoxLayout>

#include "qmtAlertsPage.h"
#include "qmtNotificationsPage.h"
#include "qmtProtectionAlarm.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderHelpers.h"
#include "qmtTraderPreTrade.h"
#include "qmtTraderChart.h"
#include "qmtDataTable.h"
#include "qmtTraderClient.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderFrame.h"
#include "qmtTraderGrid.h"
#include "qmtTraderLogin.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderData_Position.h"
#include "qmtTraderSettings.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QInputDialog>
#include <QPushButton>
#include <QFileInfo>
#include <QMessageBox>
#include "qmtUIApplication.h"

// Runtime pages are the only closable pages: the close button checks for this exact class, and the
// layout made here is the one AddRuntimePage fills with the page's frame.
TTabSheetRuntime::TTabSheetRuntime(QWidget* aParent) : QWidget(aParent) {
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
}

namespace {
// A session bus to reach: its address is given, or the user's bus socket is there. Never one started
// for the purpose (an X11 autolaunch would leave a daemon behind).
bool SessionBusReachable() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString lRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // Only an address already set or an existing bus socket under the runtime directory counts; with
  // XDG_RUNTIME_DIR unset the socket is not looked for at all.
  return !lRuntime.isEmpty() && QFileInfo::exists(lRuntime + "/bus");
}

// Returns aPage, now holding aFrame edge to edge as its child, so the constructor can hand it
// straight to addTab.
QWidget* FilledPage(QWidget* aFrame, QWidget* aPage) {
  auto* lLayout = new QVBoxLayout(aPage);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->addWidget(aFrame);
  return aPage;
}
}  // namespace

TFRMTrader::TFRMTrader(QWidget* aParent)
    : QMainWindow(aParent), FNotifications(std::make_unique<TqmtNotifications>()) {
  // The trade notices are built on the notifications, so FNotifications, made in the initializer
  // list, must exist first; the saved choices are loaded before any page reads them.
  FTradeNotices = std::make_unique<TqmtTradeNotices>(*FNotifications);
  FNotifications->LoadChoices();
  // Without a reachable session bus SetNotificationBus is never called and no desktop notifier is
  // made.
  if (SessionBusReachable()) SetNotificationBus(QDBusConnection::sessionBus());
  setWindowTitle("qmtTrader");
  resize(931, 579);

  mainBar = addToolBar("mainBar");
  mainBar->setObjectName("mainBar");
  mainBar->setMovable(false);
  mainBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnBrokerConnect = mainBar->addAction("Connect");
  btnBrokerDisconnect = mainBar->addAction("Disconnect");
  btnCloseTab = mainBar->addAction("Close Tab");
  // The log page is hidden until asked for: this shows it.
  btnShowLog = mainBar->addAction("Log");
  btnShowLog->setObjectName("btnShowLog");
  // Connect starts disabled; ShowFeeds, reached on the first show, sets both buttons from the
  // market feed's state.
  btnBrokerConnect->setEnabled(false);
  btnBrokerDisconnect->setEnabled(true);
  btnCloseTab->setEnabled(false);

  // The alarm bar above the pages, hidden while nothing is unprotected.
  auto* lCentre = new QWidget(this);
  auto* lCentreLayout = new QVBoxLayout(lCentre);
  lCentreLayout->setContentsMargins(0, 0, 0, 0);
  lCentreLayout->setSpacing(0);
  FFRAMEProtectionAlarm = new TFRAMEProtectionAlarm(lCentre);
  PageControl1 = new QTabWidget(lCentre);
  PageControl1->setObjectName("PageControl1");
  PageControl1->setDocumentMode(true);
  lCentreLayout->addWidget(FFRAMEProtectionAlarm);
  lCentreLayout->addWidget(PageControl1, 1);
  setCentralWidget(lCentre);
  // The alarm bar's three actions: close at market and new stop go through this window, a
  // dismissal straight to the client, and it does nothing while no client exists.
  FFRAMEProtectionAlarm->OnCloseAtMarket = [this](const TqmtTraderProtectionAlarm& a) { CloseUnprotected(a); };
  FFRAMEProtectionAlarm->OnNewStop = [this](const TqmtTraderProtectionAlarm& a) { NewStopFor(a); };
  FFRAMEProtectionAlarm->OnDismiss = [](const TqmtTraderProtectionAlarm& a) {
    if (TqmtTraderClient* c = GetTraderClient()) c->DismissProtectionAlarm(a.Key);
  };

  statusBar = QMainWindow::statusBar();
  StatusPanel0 = new QLabel("Connected", statusBar);
  StatusPanel0->setObjectName("StatusPanel0");
  StatusPanel0->setMinimumWidth(80);
  StatusPanel1 = new QLabel(statusBar);
  StatusPanel1->setObjectName("StatusPanel1");
  // The message panel takes what the state and the totals leave, and cuts a long message (its
  // tooltip has the whole of it): the state is never squeezed out.
  StatusPanel1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  StatusPanel1->setMinimumWidth(200);
  StatusPanel2 = new QLabel(statusBar);
  StatusPanel2->setObjectName("StatusPanel2");
  statusBar->addWidget(StatusPanel0);
  statusBar->addWidget(StatusPanel1, 1);
  statusBar->addPermanentWidget(StatusPanel2);

  // The two fixed pages and their frames (the pages own the frames).
  FFRAMEGridTicker = new TFRAMEGridTicker();
  // Chart and trading requests from the watch list go to the window's virtual handlers.
  FFRAMEGridTicker->OnNewChartTicker = [this](TFRAMEBase* s, const std::string& aSymbol) { OnNewChartTickerEvent(s, aSymbol); };
  FFRAMEGridTicker->OnNewChartTrader = [this](TFRAMEBase* s, const std::string& aSymbol) { OnNewChartTraderEvent(s, aSymbol); };
  tabTicker = FilledPage(FFRAMEGridTicker, new QWidget());
  PageControl1->addTab(tabTicker, "Ticker");
  PageControl1->setCurrentWidget(tabTicker);
  FFRAMEGridLog = new TFRAMEGridLog();
  tabLog = FilledPage(FFRAMEGridLog, new QWidget());
  PageControl1->addTab(tabLog, "Log");
  // Alerts and notifications hold FNotifications by reference, which is why the destructor deletes
  // their pages before the notices go.
  FFRAMEAlerts = new TFRAMEAlerts(*FNotifications);
  FFRAMEAlerts->OnMessage = [this](const std::string& aText) { StatusPanel1->setText(QString::fromStdString(aText)); };
  tabAlerts = FilledPage(FFRAMEAlerts, new QWidget());
  PageControl1->addTab(tabAlerts, "Alerts");
  FFRAMENotifications = new TFRAMENotifications(*FNotifications);
  tabNotifications = FilledPage(FFRAMENotifications, new QWidget());
  PageControl1->addTab(tabNotifications, "Notifications");
  FFRAMENotifications->SetTab(PageControl1, tabNotifications);
  // A row's "New alert..." opens the alerts page's question as an above-price alert, offered at
  // the row's last price.
  FFRAMEGridTicker->OnNewAlert = [this](const std::string& aSymbol, long double aPrice) {
    FFRAMEAlerts->AskNewAlert(aSymbol, TqmtAlertKind::akAbove, aPrice);
  };

  // Connecting and disconnecting wait for the network: they go to the trader client's command queue,
  // and the connect and disconnect listeners tell the window how it ended.
  connect(btnBrokerConnect, &QAction::triggered, this, [this] {
    // With no client the click does nothing. Otherwise Connect is disabled and FConnecting set at
    // once, so a second click cannot queue a second connect while the first waits on the network.
    UIAction([this] {
      TqmtTraderClient* c = GetTraderClient();
      if (!c) return;
      btnBrokerConnect->setEnabled(false);
      FConnecting = true;
      StatusPanel0->setText("Connecting");
      // Runs on the command queue's worker: a connect that returns without a connection is turned
      // into an error carrying the client's last connection error.
      c->SubmitTask("", "connect", [c] {
        c->Connect();
        if (!c->Connected()) throw Exception("not connected: " + c->LastConnectionError());
      });
    });
  });
  connect(btnBrokerDisconnect, &QAction::triggered, this, [this] {
    UIAction([this] {
      TqmtTraderClient* c = GetTraderClient();
      if (!c) return;
      // Disconnect stays disabled until ShowFeeds next sees the market feed up.
      btnBrokerDisconnect->setEnabled(false);
      FTradeNotices->UserDisconnects(true);  // asked for: not a connection lost
      c->SubmitTask("", "disconnect", [c] { c->Disconnect(); });
    });
  });
  connect(btnCloseTab, &QAction::triggered, this, [this] { UIAction([this] { btnCloseTabClick(); }); });
  // Shows the log page even where a subclass hid its tab, and switches to it.
  connect(btnShowLog, &QAction::triggered, this, [this] {
    PageControl1->setTabVisible(PageControl1->indexOf(tabLog), true);
    PageControl1->setCurrentWidget(tabLog);
  });
  // Each second RefreshAccountState runs, which ends in ShowFeeds; the timer starts in showEvent
  // and stops in closeEvent.
  FStateTimer.setInterval(1000);
  connect(&FStateTimer, &QTimer::timeout, this, [this] { RefreshAccountState(); });
  // Every page change re-checks whether Close Tab applies.
  connect(PageControl1, &QTabWidget::currentChanged, this, [this] { UpdateCloseTab(); });

  // A message longer than the panel is cut: the whole of it is its tooltip (and the log page's).
  SetUIExceptionHandler([this](const std::string& aMessage) {
    StatusPanel1->setText(QString::fromStdString(aMessage));
    StatusPanel1->setToolTip(QString::fromStdString(aMessage));
    // Each reported message is also a notice in the trader log.
    GetTraderDataLog().Notice(aMessage);
  });
}

TFRMTrader::~TFRMTrader() {
  // The handler captures this window, so it is cleared first: no report made while the window is
  // torn down reaches its widgets.
  SetUIExceptionHandler(nullptr);
  UnRegisterListeners();
  FTradeNotices->Detach();
  // The pages that use the notices go before them.
  const QSignalBlocker lQuiet(PageControl1);
  // With the tab control's signals blocked, deleting these pages does not run UpdateCloseTab
  // during destruction.
  delete tabAlerts;
  delete tabNotifications;
  tabAlerts = tabNotifications = nullptr;
  // The AlertLevels callback given to chart pages checks FFRAMEAlerts before using it, so the
  // pointer is nulled with its page.
  FFRAMEAlerts = nullptr;
  FFRAMENotifications = nullptr;
  if (TqmtTraderClient* c = GetTraderClient()) {
    try {
      // A direct, waiting disconnect rather than a queued task; a failure goes to
      // ReportUIException, whose handler is no longer this window.
      c->Disconnect();
    } catch (const std::exception& e) {
      ReportUIException(e.what());
    }
  }
}

void TFRMTrader::RegisterListeners() {
  TqmtTraderClient* c = GetTraderClient();
  if (!c) return;
  // Clearing the held registrations first, as UnRegisterListeners does, keeps a second show of the
  // window from listening twice.
  FListening.clear();
  FListening.push_back(c->ListenConnect({this, &TFRMTrader::OnConnectEvent}));
  FListening.push_back(c->ListenDisconnect({this, &TFRMTrader::OnDisconnectEvent}));
  FListening.push_back(c->ListenCommandResult({this, &TFRMTrader::OnCommandResult}));
  FListening.push_back(c->ListenProtection({this, &TFRMTrader::OnProtection}));
  // Alarms raised before the window listened (at the sign-in's first snapshot) are shown too.
  for (const TqmtTraderProtectionAlarm& a : c->ProtectionAlarms()) OnProtection(c, a);
  // FAttached remembers the client the notices and alerts were started on, so repeated shows do
  // not attach again; a different client is attached anew.
  if (FAttached != c) {
    // Once per client: the market's alerts, and the events that become notices.
    FAttached = c;
    FTradeNotices->Attach(*c);
    FFRAMEAlerts->Start(*c, GetTraderDataMarket());
  }
  // A change before the listeners were in place is not missed.
  ShowConnectionState(c->Connected());
}

void TFRMTrader::UnRegisterListeners() { FListening.clear(); }

void TFRMTrader::OnCommandResult(TObject*, const TqmtTraderCommandResult& aResult) {
  // Read tasks that are accepted say nothing; a refused read falls through to the status bar.
  if (TraderReadTask(aResult) && aResult.Outcome == TqmtTraderOutcome::tocAccepted) return;
  // Connection tasks instead end FConnecting and, when refused, report their text.
  if (!TraderConnectionTask(aResult)) {
    // Every order, change, cancel and task ends in the status bar, once, whichever window sent
    // it (the trading core logged it already; refusals and unknowns are notices too).
    const QString lText = QString::fromStdString(aResult.Text());
    // This runs on the caller's thread: the queued call moves the widget work onto the window's
    // thread, carrying a copy of the text.
    QMetaObject::invokeMethod(this, [this, lText] { ShowOutcome(lText); }, Qt::QueuedConnection);
    return;
  }
  // Empty for any outcome but a refusal, so ShowCommandEnded then reports nothing.
  const std::string lFailure = aResult.Outcome == TqmtTraderOutcome::tocRefused ? aResult.Text() : std::string();
  QMetaObject::invokeMethod(this, [this, lFailure] { ShowCommandEnded(lFailure); }, Qt::QueuedConnection);
}

void TFRMTrader::ShowOutcome(const QString& aText) {
  StatusPanel1->setText(aText);
  StatusPanel1->setToolTip(aText);
}

void TFRMTrader::ShowCommandEnded(const std::string& aFailure) {
  // Clearing FConnecting before ShowFeeds lets it show the real state and re-enable Connect while
  // the market feed is down.
  FConnecting = false;
  if (TqmtTraderClient* c = GetTraderClient()) ShowConnectionState(c->Connected());
  if (!aFailure.empty()) ReportUIException(aFailure);
}

void TFRMTrader::showEvent(QShowEvent* aEvent) {
  // Centred only on the first show; later shows keep the window where the user put it.
  if (!FCentred) {
    FCentred = true;
    CentreOnScreen(this);
  }
  // Listening, the account state and the timer all restart on every show, the counterpart of
  // closeEvent's stops.
  RegisterListeners();
  RefreshAccountState();
  FStateTimer.start();
  QMainWindow::showEvent(aEvent);
}

std::string TFRMTrader::LeftOnTheExchange() {
  const std::size_t lOrders = GetTraderDataOrders().OpenOrders().size();
  std::size_t lPositions = 0;
  // An unfiltered clone of the positions table counts every row with a non-zero POSITION, whatever
  // the position grid's filter hides.
  auto p = GetTraderDataPosition().GetTable().CloneCursor();
  p->SetFiltered(false);
  for (p->First(); !p->Eof(); p->Next()) lPositions += p->FieldByName("POSITION").AsExtended() != 0 ? 1 : 0;
  // Two open orders and one position give "2 open orders and 1 position"; none of either gives "",
  // which lets the close go on unasked.
  if (lOrders == 0 && lPositions == 0) return std::string();
  auto lCount = [](std::size_t n, const char* aOne, const char* aMany) { return std::to_string(n) + " " + (n == 1 ? aOne : aMany); };
  std::string lText;
  if (lOrders) lText = lCount(lOrders, "open order", "open orders");
  if (lPositions) lText += (lText.empty() ? "" : " and ") + lCount(lPositions, "position", "positions");
  return lText;
}

bool TFRMTrader::ConfirmClose() {
  // Asked once per close; "Don't ask again" is kept in the settings file.
  TqmtIniFile& s = GetTraderSettings();
  // With the setting off, or nothing left open, the close goes on without a question.
  if (!s.ReadBool("SETTINGS", "AskBeforeClosing", true)) return true;
  const std::string lLeft = LeftOnTheExchange();
  if (lLeft.empty()) return true;
  QMessageBox lBox(QMessageBox::Warning, windowTitle(),
                   QString::fromStdString("Left open on the exchange when qmtTrader closes: " + lLeft +
                                          ". Orders can still fill, and nothing here will show it."),
                   QMessageBox::Close | QMessageBox::Cancel, this);
  lBox.setObjectName("CloseQuestion");
  lBox.setInformativeText("Close anyway?");
  // Cancel is the default, so Enter keeps the window open; the setting is written only when Close
  // was chosen with the box ticked.
  lBox.setDefaultButton(QMessageBox::Cancel);
  auto* lDontAsk = new QCheckBox("Don't ask again", &lBox);
  lBox.setCheckBox(lDontAsk);
  const bool lClose = lBox.exec() == QMessageBox::Close;
  if (lClose && lDontAsk->isChecked()) s.WriteBool("SETTINGS", "AskBeforeClosing", false);
  return lClose;
}

void TFRMTrader::OnProtection(TObject*, const TqmtTraderProtectionAlarm& aAlarm) {
  // Listener calls arrive off the UI thread, so the alarm is copied into the posted call.
  QMetaObject::invokeMethod(
      this,
      [this, aAlarm] {
        // Every alarm, raised or lowered, updates the bar and the frames' marks; only a raised one
        // posts a notice.
        FFRAMEProtectionAlarm->Show(aAlarm);
        ShowUnprotected(this);
        if (!aAlarm.Raised) return;
        TqmtNotice n;
        n.Kind = TqmtNoticeKind::nkUnprotected;
        // The key includes the alarm's text while the group holds only its key, so a changed text
        // makes a different notice in the same group.
        n.Key = "unprotected:" + aAlarm.Key + ":" + aAlarm.Text;
        n.Group = "unprotected:" + aAlarm.Key;
        n.Title = "Unprotected: " + QString::fromStdString(aAlarm.Symbol);
        n.Body = QString::fromStdString(aAlarm.Text);
        FNotifications->Post(n);
      },
      Qt::QueuedConnection);
}

void TFRMTrader::ShowUnprotected(QWidget* aRoot) {
  // The bar's alarms by symbol, taken once and handed to each frame under aRoot.
  const std::map<std::string, std::string> lAlarms = FFRAMEProtectionAlarm->BySymbol();
  for (TFRAMEBase* f : Frames(aRoot)) f->SetUnprotected(lAlarms);
}

void TFRMTrader::CloseUnprotected(const TqmtTraderProtectionAlarm& a) {
  // The cast fails with no client or a client of another kind, and the report then says not signed
  // in.
  auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient());
  std::string lWhy;
  if (!c || !c->SubmitClosePosition(a.Symbol, false, lWhy)) {
    ReportUIException("The " + a.Symbol + " position was not closed: " + (c ? lWhy : std::string("not signed in")));
    return;
  }
  ShowOutcome(QString::fromStdString("Closing the " + a.Symbol + " position at market"));
}

// A trigger of zero or less asks the user; a positive one is used as given.
void TFRMTrader::NewStopFor(const TqmtTraderProtectionAlarm& a, long double aTrigger) {
  auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient());
  if (!c) return;
  const long double lAmount = c->PositionAmount(a.Symbol);
  // With no position there is nothing to protect, and the alarm stays.
  if (lAmount == 0) {
    ReportUIException("There is no " + a.Symbol + " position to protect");
    return;
  }
  if (aTrigger <= 0) {
    bool lOk = false;
    const long double lLast = c->MarketQuote(a.Symbol).Last;
    // Offered 1 % away on the losing side, in the symbol's own decimals.
    TqmtTraderSymbolRules lRules;
    int lDecimals = 2;
    // A long position (amount above zero) is offered a stop 1 % below the last price, a short one
    // 1 % above: a last price of 100 gives 99 or 101.
    long double lOffered = lLast * (lAmount > 0 ? 0.99L : 1.01L);
    if (c->SymbolRules(a.Symbol, lRules) && lRules.TickSize > 0) {
      const std::string lTick = TraderNumberText(lRules.TickSize);
      const auto lDot = lTick.find('.');
      // The decimals shown are the digits after the tick's point: a tick written 0.01 gives 2, a
      // whole tick 0; without rules the offer keeps two decimals and is not rounded.
      lDecimals = lDot == std::string::npos ? 0 : static_cast<int>(lTick.size() - lDot - 1);
      lOffered = TraderRoundToStep(lOffered, lRules.TickSize);
    }
    const double lAsked = QInputDialog::getDouble(this, "New stop",
                                                  QString::fromStdString("Stop-loss trigger for the " + a.Symbol + " position of " +
                                                                         TraderNumberText(lAmount) + " (last " + TraderNumberText(lLast) + "):"),
                                                  static_cast<double>(lOffered), 0, 1e12, lDecimals, &lOk);
    // Cancel or a trigger of zero ends here with no order.
    if (!lOk || lAsked <= 0) return;
    aTrigger = lAsked;
  }
  TqmtTraderOrderRequest r;
  r.Symbol = a.Symbol;
  // A reduce-only stop on the opposite side for the whole amount: selling a long, buying back a
  // short, with the size always positive.
  r.Side = lAmount > 0 ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
  r.Type = TqmtTraderOrderType::totStop;
  r.StopPrice = aTrigger;
  r.Size = lAmount > 0 ? lAmount : -lAmount;
  r.ReduceOnly = true;
  c->SubmitOrder(r);
  // The stop is the trader's own now: the alarm's leg is no longer the bracket's to keep.
  c->DismissProtectionAlarm(a.Key);
}

int TFRMTrader::ConfirmBrackets() {
  auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient());
  if (!c) return 0;
  // Only the exchange-client kind has a bracket book; with any other client, or no bracket
  // working, 0 is returned and closeEvent asks its usual question.
  const std::vector<TqmtBracket> lWorking = c->BracketBook().Working();
  if (lWorking.empty()) return 0;
  std::string lList;
  for (const TqmtBracket& b : lWorking) lList += "\n  " + b.Entry + " with " + b.LegsText();
  QMessageBox lBox(QMessageBox::Question, windowTitle(),
                   QString::fromStdString(std::to_string(lWorking.size()) + (lWorking.size() == 1 ? " bracket has its entry" : " brackets have their entries") +
                                          " still working on the exchange:" + lList),
                   QMessageBox::NoButton, this);
  lBox.setObjectName("BracketsQuestion");
  lBox.setInformativeText("Their take-profit and stop-loss are kept: what fills while qmtTrader is closed is protected as soon "
                          "as it runs again. Or cancel the entries now.");
  QPushButton* lKeep = lBox.addButton("Keep and Close", QMessageBox::AcceptRole);
  QPushButton* lCancelEntries = lBox.addButton("Cancel the Entries and Close", QMessageBox::DestructiveRole);
  lBox.addButton(QMessageBox::Cancel);
  lBox.setDefaultButton(lKeep);
  lBox.exec();
  // Returns 1 for keep, 1 again after cancelling the entries, and -1 for any other button.
  if (lBox.clickedButton() == lKeep) return 1;
  if (lBox.clickedButton() != lCancelEntries) return -1;
  for (const TqmtBracket& b : lWorking) c->SubmitCancel(b.Symbol, b.Id);
  // The cancels leave before the program ends: waited for a few seconds at most, the window
  // still drawing (the queue's worker sends them, never this thread).
  QElapsedTimer lWaited;
  lWaited.start();
  // The nested loop turns every 50 ms, taking no user input, until the command queue is idle or
  // 5000 ms have passed, about a hundred turns at most; the close goes on either way.
  while (c->Commands().Busy() > 0 && lWaited.elapsed() < 5000) {
    QEventLoop lLoop;
    QTimer::singleShot(50, &lLoop, &QEventLoop::quit);
    lLoop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  return 1;
}

void TFRMTrader::closeEvent(QCloseEvent* aEvent) {
  // The brackets' question, when asked, is the close's: what else is left open is asked otherwise.
  const int lBrackets = ConfirmBrackets();
  // -1 keeps the window; 1 closes without ConfirmClose; 0 means no bracket question was asked, so
  // the open orders and positions question decides.
  if (lBrackets < 0 || (lBrackets == 0 && !ConfirmClose())) {
    aEvent->ignore();
    return;
  }
  // Stopped and unlistened so that no timer tick or new listener call refreshes a closed window;
  // showEvent restarts both.
  FStateTimer.stop();
  UnRegisterListeners();
  QMainWindow::closeEvent(aEvent);
}

// The flag is not used: ShowFeeds reads the client's feed states itself.
void TFRMTrader::ShowConnectionState(bool) { ShowFeeds(); }

QString TFRMTrader::StateText(const TqmtTraderFeedState& aMarket, const TqmtTraderFeedState& aAccount, bool aHasAccount) {
  // A market feed whose reason is "disconnected" wins over every other state.
  if (aMarket.Reason == "disconnected") return "Disconnected";
  // A live market with a live account reads "Connected"; with no account, "Connected (market data
  // only)".
  if (aMarket.Live() && (!aHasAccount || aAccount.Live())) return aHasAccount ? "Connected" : "Connected (market data only)";
  // Never "Connected" while anything shown is not what the exchange holds now; what is not live
  // is named, the reasons are in the tool tip (StateDetails).
  QStringList lParts;
  if (!aMarket.Live()) lParts << QString::fromStdString("Prices not live since " + aMarket.Since);
  if (aHasAccount && aAccount.State == TqmtTraderFeed::Verifying)
    lParts << QString::fromStdString("Account verifying since " + aAccount.Since);
  else if (aHasAccount && !aAccount.Live())
    lParts << QString::fromStdString("Account not verified since " + aAccount.Since);
  // Prices down since T and the account verifying since U read "Prices not live since T · Account
  // verifying since U"; prices down with no account read "Prices not live since T (market data
  // only)".
  QString lText = lParts.join(QString::fromUtf8(" \u00b7 "));
  if (!aHasAccount) lText += " (market data only)";
  return lText;
}

QString TFRMTrader::StateDetails(const TqmtTraderFeedState& aMarket, const TqmtTraderFeedState& aAccount, bool aHasAccount) {
  auto lOne = [](const char* aWhat, const TqmtTraderFeedState& s) {
    if (s.Live()) return std::string(aWhat) + ": live";
    return std::string(aWhat) + (s.State == TqmtTraderFeed::Verifying ? ": verifying since " : ": not live since ") + s.Since + " (" +
           s.Reason + ")";
  };
  std::string lText = lOne("Prices", aMarket);
  // Two lines, such as "Prices: live" then "Account: verifying since U (reason)", or the
  // no-account line.
  lText += aHasAccount ? "\n" + lOne("Account", aAccount) : std::string("\nNo account: market data only");
  return QString::fromStdString(lText);
}

void TFRMTrader::ShowFeeds() {
  TqmtTraderClient* c = GetTraderClient();
  if (!c) return;
  const TqmtTraderFeedState lMarket = c->MarketDataState(), lAccount = c->AccountState();
  const bool lHasAccount = c->HasAccount();
  const bool lDown = lMarket.Reason == "disconnected";
  // A connection under way is said as such until "Connect" has ended.
  StatusPanel0->setText(lDown && FConnecting ? QString("Connecting") : StateText(lMarket, lAccount, lHasAccount));
  StatusPanel0->setToolTip(StateDetails(lMarket, lAccount, lHasAccount));
  // Connect is offered only while down and not already connecting; Disconnect whenever the feed is
  // not down.
  btnBrokerConnect->setEnabled(lDown && !FConnecting);
  btnBrokerDisconnect->setEnabled(!lDown);
  const int lMarketLive = lMarket.Live();
  // Frames are told only when market liveness changes, with the feed's Since as the stale time;
  // AddRuntimePage tells new pages separately.
  if (FShownConnected != lMarketLive) {
    FShownConnected = lMarketLive;
    FStaleSince = QString::fromStdString(lMarket.Since);
    ShowStale(this);
  }
  QString lAccountWhy;
  if (lHasAccount && lAccount.State == TqmtTraderFeed::Verifying)
    lAccountWhy = QString::fromStdString("verifying since " + lAccount.Since + " (" + lAccount.Reason + ")");
  else if (lHasAccount && !lAccount.Live())
    lAccountWhy = QString::fromStdString("not verified since " + lAccount.Since + ": " + lAccount.Reason);
  // Likewise the account mark is pushed only when its reason text changes; an empty text means
  // verified or no account.
  if (lAccountWhy != FAccountWhy) {
    FAccountWhy = lAccountWhy;
    ShowAccountStale(this);
  }
}

void TFRMTrader::ShowStale(QWidget* aRoot) {
  const bool lStale = FShownConnected == 0;
  for (TFRAMEBase* f : Frames(aRoot)) f->SetStale(lStale, FStaleSince);
}

void TFRMTrader::ShowAccountStale(QWidget* aRoot) {
  for (TFRAMEBase* f : Frames(aRoot)) f->SetAccountStale(!FAccountWhy.isEmpty(), FAccountWhy);
}

QList<TFRAMEBase*> TFRMTrader::Frames(QWidget* aRoot) {
  // The frames carry no meta-object of their own: found as widgets, told apart by their class.
  QList<QWidget*> lWidgets = aRoot->findChildren<QWidget*>();
  // aRoot itself is included, so a frame passed as the root is reached too.
  lWidgets.prepend(aRoot);
  QList<TFRAMEBase*> lFrames;
  for (QWidget* w : lWidgets)
    if (auto* f = dynamic_cast<TFRAMEBase*>(w)) lFrames.push_back(f);
  return lFrames;
}

void TFRMTrader::RefreshAccountState() {
  TqmtTraderClient* c = GetTraderClient();
  if (!c) return;
  // The first title seen is kept as the base, so each second's refresh replaces the market suffix
  // instead of adding another.
  if (FBaseTitle.isEmpty()) FBaseTitle = windowTitle();
  const std::string lMarket = c->MarketName();
  setWindowTitle(lMarket.empty() ? FBaseTitle : FBaseTitle + QString::fromUtf8(" \u2014 ") + QString::fromStdString(lMarket));
  // A refusal of the account's data is told once, when it comes, and stays in the tooltip.
  const std::string lProblem = c->AccountProblem();
  // A new non-empty problem is reported once; the same text on later ticks is not, and an empty
  // one only resets it.
  if (lProblem != FShownProblem) {
    FShownProblem = lProblem;
    if (!lProblem.empty()) ReportUIException(lProblem);
  }
  QStringList lTotals;
  for (const TqmtTraderAccountTotal& t : c->AccountTotals()) {
    const QString lAsset = QString::fromStdString(t.Asset);
    QString lText = "Available " + QString::fromStdString(FormatFloat("#,##0.00######", t.Available)) + " " + lAsset;
    // Each part is put in front of the last, so with all three non-zero an asset reads unrealised
    // profit, then value, then available.
    if (t.Value != 0) lText = "Value " + QString::fromStdString(FormatFloat("#,##0.00", t.Value)) + " " + lAsset + ", " + lText;
    if (t.UnrealizedProfit != 0)
      lText = "Unrealised profit " + QString::fromStdString(FormatFloat("#,##0.00######", t.UnrealizedProfit)) + " " + lAsset + ", " + lText;
    lTotals << lText;
  }
  QString lText = lTotals.join("  |  ");
  // Totals are marked "(not verified)" while the account carries a reason, which the tooltip then
  // gives.
  if (!lText.isEmpty() && !FAccountWhy.isEmpty()) lText += " (not verified)";
  StatusPanel2->setToolTip(FAccountWhy.isEmpty() ? QString() : "The account is " + FAccountWhy);
  StatusPanel2->setText(lText);
  // Ending in ShowFeeds makes the timer the steady re-check of the feed states.
  ShowFeeds();
}

// The posted calls carry no data: each names what the window shows.
void TFRMTrader::OnConnectEvent(TObject*) {
  // Queued onto the window's thread, where the named member then reads the state.
  QMetaObject::invokeMethod(this, &TFRMTrader::ShowConnected, Qt::QueuedConnection);
}

void TFRMTrader::OnDisconnectEvent(TObject*) {
  QMetaObject::invokeMethod(this, &TFRMTrader::ShowDisconnected, Qt::QueuedConnection);
}

void TFRMTrader::UpdateCloseTab() {
  QWidget* lPage = PageControl1->currentWidget();
  // Only a page of exactly TTabSheetRuntime's class enables Close Tab; the fixed pages are plain
  // widgets.
  btnCloseTab->setEnabled(lPage && lPage->metaObject() == &TTabSheetRuntime::staticMetaObject);
}

void TFRMTrader::SetNotificationBus(const QDBusConnection& aBus) {
  // The notifications are pointed away from the old notifier before it is replaced and destroyed,
  // then at the new one.
  FNotifications->SetDesktop(nullptr);
  FDesktop = std::make_unique<TqmtDesktopNotifier>(aBus);
  FNotifications->SetDesktop(FDesktop.get());
}

void TFRMTrader::AddRuntimePage(const std::string& aSymbol, QWidget* aFrame) {
  // A right-click on the chart sets an alert at that price.
  if (auto* lChart = FindFrame<TFRAMEChartTicker>(aFrame)) {
    lChart->OnNewAlert = [this](const TqmtAlert& aAlert) {
      std::string lProblem;
      if (!FFRAMEAlerts->AddAlert(aAlert, &lProblem)) ReportUIException("Alert not set: " + lProblem);
    };
    lChart->AlertLevels = [this](const std::string& aSymbol) {
      std::vector<TqmtAlert> lAlerts;
      if (FFRAMEAlerts)
        for (TqmtAlert& a : FFRAMEAlerts->Book().Alerts())
          if (a.Symbol == aSymbol) lAlerts.push_back(std::move(a));
      return lAlerts;
    };
  }
  auto* lPage = new TTabSheetRuntime();
  lPage->layout()->addWidget(aFrame);
  PageControl1->addTab(lPage, QString::fromStdString(aSymbol));
  PageControl1->setCurrentWidget(lPage);
  // A page added after the last broadcast gets the current stale, account and protection marks
  // here, since ShowFeeds only broadcasts on a change.
  if (FShownConnected == 0) ShowStale(lPage);
  if (!FAccountWhy.isEmpty()) ShowAccountStale(lPage);
  if (!FFRAMEProtectionAlarm->Alarms().empty()) ShowUnprotected(lPage);
  UpdateCloseTab();
}

void TFRMTrader::OnNewChartTickerEvent(TFRAMEBase*, const std::string& aSymbol) {
  AddRuntimePage(aSymbol, new TFRAMEChartTicker(aSymbol));
}

void TFRMTrader::btnCloseTabClick() {
  const int lIndex = PageControl1->currentIndex();
  QWidget* lPage = PageControl1->currentWidget();
  // Fixed pages never close.
  if (!lPage || lPage->metaObject() != &TTabSheetRuntime::staticMetaObject) return;
  {
    // No intermediate page changes while the page goes; the next page is chosen below.
    const QSignalBlocker lBlock(PageControl1);
    PageControl1->removeTab(lIndex);
  }
  delete lPage;  // with its frame, which unregisters its listeners and deletes its cursors
  int lNext = -1;
  const int lCount = PageControl1->count();
  // The next visible page is searched from the removed index on, wrapping: closing index 4 of five
  // leaves four, and 4 % 4 = 0 picks the first page; with none visible, nothing is selected.
  for (int k = 0; k < lCount && lNext < 0; ++k) {
    const int i = (lIndex + k) % lCount;
    if (PageControl1->isTabVisible(i)) lNext = i;
  }
  if (lNext >= 0) PageControl1->setCurrentIndex(lNext);
  UpdateCloseTab();
}

TFRMTrader_Binance::TFRMTrader_Binance(QWidget* aParent) : TFRMTrader(aParent) {
  setWindowTitle("qmtTrader Binance");
  // This window hides the log tab; the Log button shows it again.
  PageControl1->setTabVisible(PageControl1->indexOf(tabLog), false);
}

bool TFRMTrader_Binance::SignIn(bool aWithStoredSettings) {
  TFRMTraderLogin_Binance lLogin;
  // Stored settings are tried first when allowed; when they fail or are not allowed, the sign-in
  // dialog decides.
  if (aWithStoredSettings && lLogin.SignInWithStoredSettings()) return true;
  return lLogin.exec() == QDialog::Accepted;
}

void TFRMTrader_Binance::OnNewChartTraderEvent(TFRAMEBase* Sender, const std::string& aSymbol) {
  // The base handler runs first, then a trading frame for the symbol gets its own runtime page.
  TFRMTrader::OnNewChartTraderEvent(Sender, aSymbol);
  auto* lFrame = new TFRAMETraderBinance();
  lFrame->SetSymbol(aSymbol);
  AddRuntimePage(aSymbol, lFrame);
}
