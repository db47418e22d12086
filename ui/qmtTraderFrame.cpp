/*
 * Builds the trading page for one symbol and the account grids on it. The base frame lays out the
 * splitters, the panels and the tab book. TFRAMEBaseTrader::SetSymbol then creates the chart and
 * the position, order, fill and balance grids. TFRAMETraderBinance::SetSymbol must run after that
 * base step: it adds the trade bar, the order ticket, the brackets tab (futures only), the ladder
 * and the tape, and it puts its toggles on the chart's toolbar. Each grid binds a clone cursor on
 * a shared data table, keyed by its frame's Guid, and filters it by symbol. Order actions go
 * through the trader client and report back with ReportUIMessage.
 */
#include "qmtTraderFrame.h"

#include <QColor>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include "qmtPriceLadder.h"
#include "qmtTradeTape.h"
#include "qmtTraderSettings.h"
#include <QToolBar>
#include "qmtOrderTicket.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderHelpers.h"

#include <QInputDialog>
#include <QMessageBox>
#include <cmath>
#include "qmtTradeBar.h"
#include "qmtTraderClient.h"
#include "qmtTraderChart.h"
#include "qmtTraderData_Balance.h"
#include "qmtTraderData_Fills.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderData_Position.h"
#include "qmtUIApplication.h"

// Builds the grid filter for one symbol. The symbol goes in single quotes, and any quote inside it
// is doubled. For example, "BTCUSDT" gives SYMBOL = 'BTCUSDT', and O'X gives SYMBOL = 'O''X'.
std::string SymbolFilter(const std::string& aSymbol) {
  std::string lQuoted = "'";
  for (char c : aSymbol) {
    lQuoted += c;
    if (c == '\'') lQuoted += '\'';
  }
  return "SYMBOL = " + lQuoted + "'";
}

namespace {
// Gives a panel a zero-margin vertical layout if it has none yet, then adds the frame to it. A
// second frame put on the same panel stacks below the first. The frame is returned so that callers
// can keep a typed pointer to it.
QWidget* Fill(QWidget* aPanel, QWidget* aFrame) {
  if (!aPanel->layout()) {
    auto* l = new QVBoxLayout(aPanel);
    l->setContentsMargins(0, 0, 0, 0);
  }
  aPanel->layout()->addWidget(aFrame);
  return aFrame;
}

// The position tools are the Binance client's; another client has none.
TqmtTraderClient_Binance* BinanceClient() { return dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient()); }

// Price and trigger apart (a stop market has no price), the callback and reduce-only, and room
// for the longest type name ("TRAILING_STOP_MARKET").
const std::vector<TqmtGridColumn> kOrderColumns = {
    {"DATE_TIME", "Time", 122},     {"SYMBOL", "Symbol", 80},        {"ORDER_SIDE", "Side", 42},       {"ORDER_TYPE", "Type", 160},
    {"LIST_ID", "List", 60},
    {"SIZE", "Size", 90},           {"FILLED", "Filled", 90},        {"PRICE", "Price", 100},          {"STOP_PRICE", "Trigger", 100},
    {"AVG_PRICE", "Avg Price", 100}, {"CALLBACK_RATE", "Callback %", 76}, {"REDUCE_ONLY", "Reduce-only", 76},
    {"ORDER_STATUS", "Status", 110}};
}  // namespace

// ---- account grids -----------------------------------------------------------------------------------

TFRAMEGridTradeAccount::TFRAMEGridTradeAccount(TqmtTraderData& aData, std::vector<TqmtGridColumn> aColumns, QWidget* aParent)
    : TFRAMEBaseGrid(aParent), FData(aData) {
  // The grid's own toolbar is hidden. The clone cursor is keyed by this frame's Guid, and the
  // destructor deletes it by the same key, so the Guid must not change while the frame lives.
  gridBar->hide();
  Bind(FData.NewCloneCursor(Guid()), std::move(aColumns));
}

// dsGrid may be null before the grid is bound. The reason the window gives reads as one sentence
// after this prefix: "The account is not verified since 12:00:03: ...".
void TFRAMEGridTradeAccount::SetAccountStale(bool aStale, const QString& aWhy) {
  if (dsGrid()) dsGrid()->SetStale(aStale, "The account is " + aWhy);
}

// The captions must match the ones given at addTab below, so that clearing the stale state puts
// the plain titles back. kCaptions and lTabs pair up by index. A tab that is not in pageBottom
// (index -1) is skipped. The Order Ticket and Brackets tabs are never relabelled.
void TFRAMEBaseTrader::SetAccountStale(bool aStale, const QString& aWhy) {
  if (!pageBottom) return;
  static const char* const kCaptions[] = {"Position", "Open Orders", "Order History", "Fills", "Balance"};
  const QWidget* lTabs[] = {tabPosition, tabOpenOrders, tabOrdersHistory, tabFills, tabBalance};
  for (int i = 0; i < 5; ++i) {
    const int lIndex = pageBottom->indexOf(const_cast<QWidget*>(lTabs[i]));
    if (lIndex < 0) continue;
    pageBottom->setTabText(lIndex, aStale ? QString(kCaptions[i]) + " (not verified)" : QString(kCaptions[i]));
    pageBottom->setTabToolTip(lIndex, aStale ? "The account is " + aWhy : QString());
  }
}

// Each symbol's alarm becomes an "UNPROTECTED: why" tooltip, and the grid matches it to rows by
// the SYMBOL column.
void TFRAMEGridTradePosition::SetUnprotected(const std::map<std::string, std::string>& aAlarms) {
  std::map<std::string, QString> lTips;
  for (const auto& [lSymbol, lWhy] : aAlarms) lTips[lSymbol] = "UNPROTECTED: " + QString::fromStdString(lWhy);
  if (dsGrid()) dsGrid()->SetAlarmRows("SYMBOL", std::move(lTips));
}

TFRAMEGridTradeAccount::~TFRAMEGridTradeAccount() {
  Unbind();
  FData.DeleteCloneCursor(Guid());
}

TFRAMEGridTradePosition::TFRAMEGridTradePosition(QWidget* aParent)
    : TFRAMEGridTradeAccount(GetTraderDataPosition(),
                             {{"SYMBOL", "Symbol", 90},
                              {"POSITION", "Position", 105},
                              {"ENTRY_PRICE", "Entry Price", 112},
                              {"MARKET_PRICE", "Market Price", 123},
                              {"UNREALIZED_PROFIT", "UnRealized Profit", 142},
                              {"LIQUIDATION_PRICE", "Liq. Price", 105},
                              {"LEVERAGE", "Leverage", 70},
                              {"MARGIN_TYPE", "Margin", 70}},
                             aParent) {
  // The actions below work on FSymbol, so they need SetSymbol to have run first.
  setObjectName("FRAMEGridTradePosition");
  popupPosition = new QMenu(this);
  mnuClose = popupPosition->addAction("Close at Market");
  mnuReverse = popupPosition->addAction("Reverse at Market");
  popupPosition->addSeparator();
  mnuLeverage = popupPosition->addAction("Leverage...");
  mnuIsolated = popupPosition->addAction("Isolated Margin");
  mnuCross = popupPosition->addAction("Cross Margin");
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  // The menu opens only on a futures market with a symbol set. Close and Reverse are enabled only
  // while the position amount is not 0. Leverage and margin mode stay available even with no
  // position.
  connect(grid, &QTableView::customContextMenuRequested, this, [this](const QPoint& aAt) {
    TqmtTraderClient_Binance* c = BinanceClient();
    if (!c || !c->FuturesMarket() || FSymbol.empty()) return;
    const bool lHeld = c->PositionAmount(FSymbol) != 0;
    mnuClose->setEnabled(lHeld);
    mnuReverse->setEnabled(lHeld);
    popupPosition->popup(grid->viewport()->mapToGlobal(aAt));
  });
  // An empty reason means the user cancelled the question, so no message is shown.
  connect(mnuClose, &QAction::triggered, this, [this] {
    UIAction([this] {
      std::string lWhy;
      if (!ClosePosition(false, true, lWhy) && !lWhy.empty()) ReportUIMessage("Close refused: " + lWhy);
    });
  });
  connect(mnuReverse, &QAction::triggered, this, [this] {
    UIAction([this] {
      std::string lWhy;
      if (!ClosePosition(true, true, lWhy) && !lWhy.empty()) ReportUIMessage("Reverse refused: " + lWhy);
    });
  });
  connect(mnuLeverage, &QAction::triggered, this, [this] {
    UIAction([this] {
      TqmtTraderClient_Binance* c = BinanceClient();
      if (!c) return;
      // The dialog starts at the first row's LEVERAGE, raised to at least 1, or at 20 when the
      // grid has no row. The dialog limits the choice to 1 through 125.
      const int lNow = static_cast<int>(dsGrid()->rowCount() > 0 ? std::max(1.0L, TraderStrToFloat(dsGrid()->Text(0, "LEVERAGE"))) : 20);
      bool lOk = false;
      const int lLeverage = QInputDialog::getInt(this, "Leverage", QString::fromStdString(FSymbol + " leverage"), lNow, 1, 125, 1, &lOk);
      if (!lOk) return;
      std::string lWhy;
      Report(c->SubmitLeverage(FSymbol, lLeverage, lWhy), "Leverage sent: " + FSymbol + " " + std::to_string(lLeverage) + "x", lWhy);
    });
  });
  // One handler serves both margin actions: the action pointer it captures tells isolated from
  // cross.
  for (QAction* a : {mnuIsolated, mnuCross})
    connect(a, &QAction::triggered, this, [this, a] {
      UIAction([this, a] {
        TqmtTraderClient_Binance* c = BinanceClient();
        if (!c) return;
        std::string lWhy;
        const bool lIsolated = a == mnuIsolated;
        Report(c->SubmitMarginType(FSymbol, lIsolated, lWhy),
               "Margin mode sent: " + FSymbol + (lIsolated ? " isolated" : " cross"), lWhy);
      });
    });
}

void TFRAMEGridTradePosition::Report(std::uint64_t aTicket, const std::string& aSent, const std::string& aWhy) {
  // A ticket of 0 means the client refused the request, and aWhy then holds the reason.
  ReportUIMessage(aTicket ? aSent : "Refused: " + aWhy);
}

// The order side is the opposite of the position: SELL to close a long (amount > 0), BUY to close
// a short. For an amount of -0.5, Close shows "BUY MARKET 0.5 SYM reduce-only", and Reverse
// doubles the size to "BUY MARKET 1 SYM". lWhat is only used for the question and the message. A
// cancelled question returns false with aWhy empty, and callers stay silent in that case.
bool TFRAMEGridTradePosition::ClosePosition(bool aReverse, bool aAsk, std::string& aWhy) {
  TqmtTraderClient_Binance* c = BinanceClient();
  if (!c) return aWhy = "not signed in", false;
  const long double lAmount = c->PositionAmount(FSymbol);
  if (lAmount == 0) return aWhy = "there is no " + FSymbol + " position", false;
  const std::string lSide = lAmount > 0 ? "SELL" : "BUY";
  const long double lSize = (aReverse ? 2 : 1) * std::fabs(static_cast<double>(lAmount));
  const std::string lWhat = lSide + " MARKET " + TradeBarNumberText(lSize) + " " + FSymbol + (aReverse ? "" : " reduce-only");
  if (aAsk) {
    const QString lText = QString::fromStdString((aReverse ? "Reverse the " : "Close the ") + FSymbol + " position of " +
                                                 TradeBarNumberText(lAmount) + " at market: " + lWhat + "?");
    if (QMessageBox::question(this, aReverse ? "Reverse Position" : "Close Position", lText, QMessageBox::Yes | QMessageBox::Cancel,
                              QMessageBox::Cancel) != QMessageBox::Yes) {
      aWhy.clear();
      return false;
    }
  }
  // On refusal, SubmitClosePosition leaves its reason in aWhy for the caller.
  if (!c->SubmitClosePosition(FSymbol, aReverse, aWhy)) return false;
  ReportUIMessage("Order sent: " + lWhat);
  return true;
}

void TFRAMEGridTradePosition::SetSymbol(const std::string& aSymbol) {
  // The symbol is kept for the menu actions, which act on it rather than on a grid row.
  FSymbol = aSymbol;
  SetFilter(SymbolFilter(aSymbol));
}

TFRAMEGridTradeOrders::TFRAMEGridTradeOrders(QWidget* aParent)
    : TFRAMEGridTradeAccount(GetTraderDataOrders(), kOrderColumns, aParent) {
  // Newest first; any column's title sorts by it.
  EnableSorting(0, Qt::DescendingOrder);
}

void TFRAMEGridTradeOrders::SetSymbol(const std::string& aSymbol) {
  FSymbol = aSymbol;
  SetFilter(SymbolFilter(aSymbol));
}

// Orders whose outcome the exchange has not yet confirmed (status UNKNOWN) are marked yellow with
// an explanation. The actions are added to the grid, so Delete and Return work there without the
// menu.
TFRAMEGridTradeOpenOrders::TFRAMEGridTradeOpenOrders(QWidget* aParent) : TFRAMEGridTradeOrders(aParent) {
  setObjectName("FRAMEGridTradeOpenOrders");
  dsGrid()->SetRowMark("ORDER_STATUS", "UNKNOWN", QColor(255, 230, 120),
                       "Outcome unknown: no answer said whether the exchange placed it; it is being looked up");
  popupOrder = new QMenu(this);
  mnuCancelOrder = popupOrder->addAction("Cancel Order");
  mnuCancelOrder->setShortcut(QKeySequence::Delete);
  mnuChangeOrder = popupOrder->addAction("Change Order...");
  mnuChangeOrder->setShortcut(Qt::Key_Return);
  // The keys act where the grid has the focus, as the menu's entries do.
  for (QAction* a : {mnuCancelOrder, mnuChangeOrder}) {
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    grid->addAction(a);
  }
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  // A right-click first selects the row under the pointer, so SelectedRow and the actions refer to
  // that row. A click outside any row shows no menu. Change is enabled only for LIMIT and
  // LIMIT_MAKER orders.
  connect(grid, &QTableView::customContextMenuRequested, this, [this](const QPoint& aAt) {
    const QModelIndex lIndex = grid->indexAt(aAt);
    if (!lIndex.isValid()) return;
    grid->selectRow(lIndex.row());
    const std::string lType = dsGrid()->Text(SelectedRow(), "ORDER_TYPE");
    mnuChangeOrder->setEnabled(lType == "LIMIT" || lType == "LIMIT_MAKER");
    popupOrder->popup(grid->viewport()->mapToGlobal(aAt));
  });
  connect(grid, &QTableView::doubleClicked, this, [this] { UIAction([this] { ChangeSelected(); }); });
  connect(mnuCancelOrder, &QAction::triggered, this, [this] { UIAction([this] { CancelSelected(); }); });
  connect(mnuChangeOrder, &QAction::triggered, this, [this] { UIAction([this] { ChangeSelected(); }); });
}

// The first selected view row is mapped to its source row, so the mapping holds under any sort. It
// returns -1 when nothing is selected.
int TFRAMEGridTradeOpenOrders::SelectedRow() const {
  const QModelIndexList lRows = grid->selectionModel() ? grid->selectionModel()->selectedRows() : QModelIndexList();
  return lRows.isEmpty() ? -1 : SourceRow(lRows.first().row());
}

// Nothing is sent without a client, a selected row and a non-empty order id. The message names the
// order list when LIST_ID is set.
void TFRAMEGridTradeOpenOrders::CancelSelected() {
  TqmtTraderClient* c = GetTraderClient();
  const int lRow = SelectedRow();
  if (!c || lRow < 0) return;
  const std::string lId = dsGrid()->Text(lRow, "ID"), lSymbol = dsGrid()->Text(lRow, "SYMBOL");
  if (lId.empty()) return;
  c->SubmitCancel(lSymbol, lId);
  // The exchange ends a whole order list when one of its orders is cancelled: said so here.
  const std::string lList = dsGrid()->Text(lRow, "LIST_ID");
  ReportUIMessage("Cancel sent: " + lSymbol + " order " + lId + (lList.empty() ? "" : " (its order list " + lList + " ends with it)"));
}

// Builds a replacement request for the order in row aRow: the same symbol and side, a limit type,
// post-only when the order was LIMIT_MAKER, and Replaces set to its id. The price is rounded to
// the nearest tick and the size down to the lot. With a tick of 0.1 and a lot of 0.001, a price of
// 100.26 becomes 100.3 and a size of 0.0049 becomes 0.004. A size under one lot rounds to 0 and is
// refused. Tick and lot stay 0 when the symbol is unknown to the broker.
bool TFRAMEGridTradeOpenOrders::SubmitChange(int aRow, long double aPrice, long double aSize, std::string& aWhy) {
  TqmtTraderClient* c = GetTraderClient();
  if (!c) return aWhy = "not signed in", false;
  const std::string lType = dsGrid()->Text(aRow, "ORDER_TYPE");
  if (lType != "LIMIT" && lType != "LIMIT_MAKER") return aWhy = "only limit orders can be changed", false;
  TqmtTraderOrderRequest r;
  r.Symbol = dsGrid()->Text(aRow, "SYMBOL");
  r.Replaces = dsGrid()->Text(aRow, "ID");
  r.Side = dsGrid()->Text(aRow, "ORDER_SIDE") == "SELL" ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
  r.Type = TqmtTraderOrderType::totLimit;
  r.PostOnly = lType == "LIMIT_MAKER";
  // The same steps as the trade bar: the price to the nearest tick, the size down to the lot.
  long double lTick = 0, lLot = 0;
  if (TqmtTraderSymbol* s = c->Broker().Symbols().GetSymbol(r.Symbol)) lTick = s->PriceStep(), lLot = s->LotStep();
  r.Price = RoundToStep(aPrice, lTick);
  r.Size = RoundDownToStep(aSize, lLot);
  // The negated test also refuses a price or size that is not a number.
  if (!(r.Price > 0)) return aWhy = "the price must be a positive number", false;
  if (!(r.Size > 0)) return aWhy = "the size must be a positive number of at least one lot step", false;
  c->SubmitModify(r);
  ReportUIMessage("Change sent: " + r.Symbol + " order " + r.Replaces + " to " + TradeBarNumberText(r.Size) + " at " +
                  TradeBarNumberText(r.Price));
  return true;
}

// The text of non-limit orders is refused before the dialog opens. The id is read before exec,
// because the rows can change while the modal dialog is up.
void TFRAMEGridTradeOpenOrders::ChangeSelected() {
  const int lRow = SelectedRow();
  if (lRow < 0) return;
  const std::string lType = dsGrid()->Text(lRow, "ORDER_TYPE");
  if (lType != "LIMIT" && lType != "LIMIT_MAKER") {
    ReportUIMessage("Change refused: only limit orders can be changed (" + lType + " is not one)");
    return;
  }
  TFRMChangeOrder d(window());
  d.lblOrder->setText(QString::fromStdString(dsGrid()->Text(lRow, "ORDER_SIDE") + " " + lType + " " + dsGrid()->Text(lRow, "SYMBOL") +
                                             " [" + dsGrid()->Text(lRow, "ID") + "]"));
  d.txtPrice->setText(QString::fromStdString(dsGrid()->Text(lRow, "PRICE")));
  d.txtSize->setText(QString::fromStdString(dsGrid()->Text(lRow, "SIZE")));
  const std::string lId = dsGrid()->Text(lRow, "ID");
  if (d.exec() != QDialog::Accepted) return;
  // The grid may have moved while the dialog was open: the row is found again by its id.
  dsGrid()->Refresh();
  // If the id appears more than once, the last matching row is used. If it is gone, the change is
  // refused as no longer open.
  int lNow = -1;
  for (int i = 0; i < dsGrid()->rowCount(); ++i)
    if (dsGrid()->Text(i, "ID") == lId) lNow = i;
  std::string lWhy;
  // Both refusals are thrown so that one catch reports them, together with anything the number
  // parsing raises, as a single "Change refused" message.
  try {
    if (lNow < 0) throw Exception("the order is no longer open");
    if (!SubmitChange(lNow, TradeBarTextToNumber(d.txtPrice->text().trimmed().toStdString()),
                      TradeBarTextToNumber(d.txtSize->text().trimmed().toStdString()), lWhy))
      throw Exception(lWhy);
  } catch (const std::exception& e) {
    ReportUIMessage(std::string("Change refused: ") + e.what());
  }
}

// Ok is the default button, so Enter accepts. The price field starts focused with its text
// selected, so typing replaces it.
TFRMChangeOrder::TFRMChangeOrder(QWidget* aParent) : QDialog(aParent) {
  setWindowTitle("Change Order");
  setModal(true);
  auto* lLayout = new QVBoxLayout(this);
  lblOrder = new QLabel(this);
  lLayout->addWidget(lblOrder);
  auto* lForm = new QFormLayout();
  txtPrice = new QLineEdit(this);
  txtPrice->setObjectName("txtPrice");
  txtSize = new QLineEdit(this);
  txtSize->setObjectName("txtSize");
  for (QLineEdit* e : {txtPrice, txtSize}) e->setAlignment(Qt::AlignRight);
  lForm->addRow("Price", txtPrice);
  lForm->addRow("Size", txtSize);
  lLayout->addLayout(lForm);
  auto* lBottom = new QHBoxLayout();
  lBottom->addStretch(1);
  btnOk = new QPushButton("Ok", this);
  btnCancel = new QPushButton("Cancel", this);
  btnOk->setDefault(true);
  lBottom->addWidget(btnOk);
  lBottom->addWidget(btnCancel);
  lLayout->addLayout(lBottom);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  txtPrice->setFocus();
  txtPrice->selectAll();
}

// The exclusions are added only to a filter that is not empty, that is, after SetSymbol has run.
// With a symbol set, the filter reads SYMBOL = 'X' AND (ORDER_STATUS <> 'FILLED' and ...), which
// leaves only orders in statuses other than these finished ones.
void TFRAMEGridTradeOpenOrders::DoGetFilter(std::string& aFilter) {
  if (aFilter.empty()) return;
  aFilter += " AND (ORDER_STATUS <> 'FILLED' and ORDER_STATUS <> 'CANCELED' and ORDER_STATUS <> 'EXPIRED' and "
             "ORDER_STATUS <> 'EXPIRED_IN_MATCH' and ORDER_STATUS <> 'REJECTED' and ORDER_STATUS <> 'TRIGGERED' and "
             "ORDER_STATUS <> 'FINISHED' and ORDER_STATUS <> 'NOT_FOUND')";
}

TFRAMEGridTradeFills::TFRAMEGridTradeFills(QWidget* aParent)
    : TFRAMEGridTradeAccount(GetTraderDataFills(),
                             {{"DATE_TIME", "Time", 122},
                              {"SIDE", "Side", 42},
                              {"PRICE", "Price", 100},
                              {"SIZE", "Size", 90},
                              {"FEE", "Fee", 100},
                              {"FEE_ASSET", "Fee Asset", 70},
                              {"REALIZED_PROFIT", "Realised Profit", 110},
                              {"ORDER_ID", "Order", 250}},
                             aParent) {
  // Newest first, the same as the orders grids.
  setObjectName("FRAMEGridTradeFills");
  EnableSorting(0, Qt::DescendingOrder);
}

// Unlike the order and position grids, this grid keeps no symbol of its own. It only filters.
void TFRAMEGridTradeFills::SetSymbol(const std::string& aSymbol) { SetFilter(SymbolFilter(aSymbol)); }

TFRAMEGridTradeBalance::TFRAMEGridTradeBalance(QWidget* aParent)
    : TFRAMEGridTradeAccount(GetTraderDataBalance(),
                             {{"ASSET", "Asset", 110},
                              {"WALLET_BALANCE", "Wallet Balance", 140},
                              {"CROSS_WALLET_BALANCE", "Cross Wallet Balance", 145},
                              {"BALANCE_CHANGE", "Balance Change", 135},
                              {"VALUE", "Value", 120}},
                             aParent) {}

// The isChecked test stops a loop: when called from the button's toggled signal, the state already
// matches and setChecked is skipped. The choice is saved on every call, so the next page opens the
// same way.
void TFRAMETraderBinance::ShowLadder(bool aShow) {
  pnlLadder->setVisible(aShow);
  if (btnLadder->isChecked() != aShow) btnLadder->setChecked(aShow);
  GetTraderSettings().WriteBool("TradingPage", "Ladder", aShow);
}

void TFRAMETraderBinance::ShowTape(bool aShow) {
  pnlTape->setVisible(aShow);
  if (btnTape->isChecked() != aShow) btnTape->setChecked(aShow);
  GetTraderSettings().WriteBool("TradingPage", "Tape", aShow);
}

// ---- the trader frame --------------------------------------------------------------------------------

TFRAMEBaseTrader::TFRAMEBaseTrader(QWidget* aParent) : TFRAMEBase(aParent) {
  setObjectName("FRAMETrader");
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  // Chart and bar above, grids below; the user can move the divider (at the
  // window's first size the trade bar would not fit otherwise, and it scrolls when it still does not).
  auto* lSplitter = splitMain = new QSplitter(Qt::Vertical, this);
  lSplitter->setChildrenCollapsible(false);
  lLayout->addWidget(lSplitter);
  auto* lTopPanel = new QWidget(lSplitter);
  auto* lTop = new QHBoxLayout(lTopPanel);
  lTop->setContentsMargins(0, 0, 0, 0);
  lTop->setSpacing(0);
  splitMarket = new QSplitter(Qt::Horizontal, lTopPanel);
  splitMarket->setChildrenCollapsible(false);
  pnlChart = new QWidget(splitMarket);
  pnlChart->setMinimumWidth(200);
  pnlLadder = new QWidget(splitMarket);
  pnlTape = new QWidget(splitMarket);
  splitMarket->addWidget(pnlChart);
  splitMarket->addWidget(pnlLadder);
  splitMarket->addWidget(pnlTape);
  splitMarket->setStretchFactor(0, 1);
  splitMarket->setStretchFactor(1, 0);
  splitMarket->setStretchFactor(2, 0);
  // The ladder and tape panels start hidden. TFRAMETraderBinance::SetSymbol shows them from the
  // saved settings.
  pnlLadder->hide();
  pnlTape->hide();
  auto* lRightScroll = new QScrollArea(lTopPanel);
  // The scroll area is the panel's 130 pixels plus one vertical scroll bar. This way the bar never
  // covers the panel, and no horizontal scroll is needed.
  lRightScroll->setFixedWidth(130 + lRightScroll->verticalScrollBar()->sizeHint().width());
  lRightScroll->setWidgetResizable(true);
  lRightScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lRightScroll->setFrameShape(QFrame::NoFrame);
  pnlRight = new QWidget();
  pnlRight->setFixedWidth(130);
  lRightScroll->setWidget(pnlRight);
  lTop->addWidget(splitMarket, 1);
  lTop->addWidget(lRightScroll);
  pnlBottom = new QWidget(lSplitter);
  pnlBottom->setMinimumHeight(80);
  lSplitter->addWidget(lTopPanel);
  lSplitter->addWidget(pnlBottom);
  lSplitter->setStretchFactor(0, 1);
  lSplitter->setStretchFactor(1, 0);
  // The grids start lower than the chart's side needs: the whole trade bar shows at the window's
  // first size.
  lSplitter->setSizes({400, 190});
  // The tabs are created without a parent, and addTab reparents them to the tab widget.
  pageBottom = new QTabWidget(pnlBottom);
  Fill(pnlBottom, pageBottom);
  tabPosition = new QWidget(), tabOpenOrders = new QWidget(), tabOrdersHistory = new QWidget(), tabBalance = new QWidget();
  tabFills = new QWidget();
  pageBottom->addTab(tabPosition, "Position");
  pageBottom->addTab(tabOpenOrders, "Open Orders");
  pageBottom->addTab(tabOrdersHistory, "Order History");
  pageBottom->addTab(tabFills, "Fills");
  pageBottom->addTab(tabBalance, "Balance");
  pageBottom->setCurrentWidget(tabPosition);
}

// Shows the brackets of one symbol. A one-second timer re-reads them, and the first Refresh runs
// at once, so the grid is filled before the first tick.
TFRAMEBrackets::TFRAMEBrackets(std::string aSymbol, QWidget* aParent) : TFRAMEBase(aParent), FSymbol(std::move(aSymbol)) {
  setObjectName("FRAMEBrackets");
  grid = new QTableWidget(0, 6, this);
  grid->setObjectName("gridBrackets");
  grid->setHorizontalHeaderLabels({"Entry", "Take profit", "Stop loss", "Filled", "Protected", "State"});
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->verticalHeader()->hide();
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setColumnWidth(0, 260);
  Fill(this, grid);
  connect(&FTimer, &QTimer::timeout, this, [this] { Refresh(); });
  FTimer.start(1000);
  Refresh();
}

// Rebuilds every row from the client's bracket book on each call. Without a Binance client the
// grid is emptied.
void TFRAMEBrackets::Refresh() {
  auto* c = BinanceClient();
  std::vector<TqmtBracket> lShown;
  if (c)
    for (TqmtBracket& b : c->BracketBook().List())
      if (b.Symbol == FSymbol) lShown.push_back(std::move(b));
  grid->setRowCount(static_cast<int>(lShown.size()));
  for (int i = 0; i < static_cast<int>(lShown.size()); ++i) {
    const TqmtBracket& b = lShown[static_cast<std::size_t>(i)];
    // "Protected" is the larger of the stop-loss and take-profit cover. A leg whose price is 0
    // (not asked for) counts as 0.
    const long double lProtected = std::max(b.StopLoss > 0 ? b.Covered(false) : 0, b.TakeProfit > 0 ? b.Covered(true) : 0);
    // The state follows a fixed order: an alarm, then closing, then an entry still working ("entry
    // sent" until a status arrives), and "protected" otherwise.
    std::string lState = !b.Alarm.empty() ? "UNPROTECTED: " + b.Alarm
                         : b.Done         ? "closing: its legs are being cancelled"
                         : !b.EntryEnded  ? (b.EntryStatus.empty() ? "entry sent" : "entry " + b.EntryStatus)
                                          : "protected";
    // "Filled" shows what is still open: the filled size less the size already closed.
    const std::string lCells[] = {b.Entry, b.TakeProfit > 0 ? TraderNumberText(b.TakeProfit) : "-",
                                  b.StopLoss > 0 ? TraderNumberText(b.StopLoss) : "-", TraderNumberText(b.Filled - b.Closed),
                                  TraderNumberText(lProtected), lState};
    for (int k = 0; k < 6; ++k) {
      auto* lItem = new QTableWidgetItem(QString::fromStdString(lCells[k]));
      if (k >= 1 && k <= 4) lItem->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // Every cell of a bracket under alarm is red with white text. Columns 1 to 4 hold numbers
      // and are right-aligned.
      if (!b.Alarm.empty()) lItem->setBackground(QColor(192, 22, 28)), lItem->setForeground(Qt::white);
      grid->setItem(i, k, lItem);
    }
  }
}

// Creates the chart and the account grids for the symbol and filters each grid by it. The balance
// grid is not filtered, because balances are per asset, not per symbol.
void TFRAMEBaseTrader::SetSymbol(const std::string& aSymbol) {
  FSymbol = aSymbol;
  FFRAMEChartTicker = static_cast<TFRAMEChartTicker*>(Fill(pnlChart, new TFRAMEChartTicker(FSymbol)));
  FFRAMEGridTradePosition = new TFRAMEGridTradePosition();
  FFRAMEGridTradePosition->SetSymbol(FSymbol);
  Fill(tabPosition, FFRAMEGridTradePosition);
  FFRAMEGridTradeOpenOrders = new TFRAMEGridTradeOpenOrders();
  FFRAMEGridTradeOpenOrders->SetSymbol(FSymbol);
  Fill(tabOpenOrders, FFRAMEGridTradeOpenOrders);
  FFRAMEGridTradeOrdersHistory = new TFRAMEGridTradeOrdersHistory();
  FFRAMEGridTradeOrdersHistory->SetSymbol(FSymbol);
  Fill(tabOrdersHistory, FFRAMEGridTradeOrdersHistory);
  FFRAMEGridTradeFills = new TFRAMEGridTradeFills();
  FFRAMEGridTradeFills->SetSymbol(FSymbol);
  Fill(tabFills, FFRAMEGridTradeFills);
  FFRAMEGridTradeBalance = new TFRAMEGridTradeBalance();
  Fill(tabBalance, FFRAMEGridTradeBalance);
}

// The base step must come first. It creates FFRAMEChartTicker, whose toolbar receives the Ladder
// and Tape buttons below.
void TFRAMETraderBinance::SetSymbol(const std::string& aSymbol) {
  TFRAMEBaseTrader::SetSymbol(aSymbol);
  FFRAMETradeBarBinance = new TFRAMETradeBarBinance();
  FFRAMETradeBarBinance->SetSymbol(FSymbol);
  Fill(pnlRight, FFRAMETradeBarBinance);
  // The ticket on a tab of its own beside the account's grids.
  TqmtTraderClient* c = GetTraderClient();
  const bool lFutures = c && c->FuturesMarket();
  // The ticket is built on the trade bar and told whether the market is futures. Without a client
  // it takes the spot form.
  FFRAMEOrderTicket = new TFRAMEOrderTicket(*FFRAMETradeBarBinance, lFutures);
  tabOrderTicket = new QWidget();
  pageBottom->addTab(tabOrderTicket, "Order Ticket");
  Fill(tabOrderTicket, FFRAMEOrderTicket);
  // Brackets exist only on futures, so their tab is added only there.
  if (lFutures) {
    FFRAMEBrackets = new TFRAMEBrackets(FSymbol);
    auto* lTab = new QWidget();
    pageBottom->addTab(lTab, "Brackets");
    Fill(lTab, FFRAMEBrackets);
  }
  // The ladder and the tape beside the chart, each shown as the user last chose.
  FFRAMEPriceLadder = new TFRAMEPriceLadder(FSymbol, *FFRAMETradeBarBinance);
  Fill(pnlLadder, FFRAMEPriceLadder);
  FFRAMETradeTape = new TFRAMETradeTape(FSymbol);
  Fill(pnlTape, FFRAMETradeTape);
  QToolBar* lBar = FFRAMEChartTicker->barChartTicker;
  lBar->addSeparator();
  btnLadder = lBar->addAction("Ladder");
  btnLadder->setCheckable(true);
  btnLadder->setToolTip("The whole order book as a ladder to trade from");
  btnTape = lBar->addAction("Tape");
  btnTape->setCheckable(true);
  btnTape->setToolTip("The trades as they come");
  connect(btnLadder, &QAction::toggled, this, [this](bool on) { ShowLadder(on); });
  connect(btnTape, &QAction::toggled, this, [this](bool on) { ShowTape(on); });
  // setChecked emits toggled only when the state changes. A saved true therefore shows the panel,
  // and a saved false leaves the panel hidden as the constructor made it. The default is shown.
  btnLadder->setChecked(GetTraderSettings().ReadBool("TradingPage", "Ladder", true));
  btnTape->setChecked(GetTraderSettings().ReadBool("TradingPage", "Tape", true));
  // Initial widths for the chart, the ladder and the tape. A hidden panel's share is not shown.
  splitMarket->setSizes({380, 265, 255});
  // Ctrl+1 through Ctrl+8 press the trade bar's order buttons 0 through 7: Key_0 + k gives Key_1
  // to Key_8. They act only while focus is inside this page.
  for (int k = 1; k <= 8; ++k) {
    auto* s = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + k)), this);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    QToolButton* b = FFRAMETradeBarBinance->OrderButtons[static_cast<std::size_t>(k - 1)];
    connect(s, &QShortcut::activated, this, [this, b] { UIAction([&] { FFRAMETradeBarBinance->OrderClick(b); }); });
  }
  // Ctrl+0 cancels open orders only when the button is both enabled and visible, the same as a
  // click on it.
  auto* lCancel = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_0), this);
  lCancel->setContext(Qt::WidgetWithChildrenShortcut);
  connect(lCancel, &QShortcut::activated, this, [this] {
    if (FFRAMETradeBarBinance->btnCancelOpenOrders->isEnabled() &&
        FFRAMETradeBarBinance->ToolAction("btnCancelOpenOrders")->isVisible())
      UIAction([this] { FFRAMETradeBarBinance->btnCancelOpenOrdersClick(); });
  });
}
