/*
 * Turns the trade bar's button definitions and its size text into priced, checked orders and hands
 * them to the trader client's command queue. A press runs OrderClick, then DoTradeBarOrder, then
 * SizeOf (size text to base units), then PriceOrder (quote, rounding to the symbol's steps, the
 * client's pre-trade check, the confirmation's content), optionally ConfirmOrder, and last the
 * Do*Order overrides, which the Binance bar sends through Submit and SubmitFor. SubmitFor records
 * each command's ticket against the pressed button, so command results arriving on the stream
 * thread can mark that button in flight until the exchange answers. Ticker events from the stream
 * thread are merged under a lock into one queued ApplyTicker. Definitions are read from and
 * written to the trader settings per symbol, and TFRMTradeBarOrder edits one of them in place.
 */
#include "qmtTradeBar.h"

#include <QApplication>
#include <QStyle>
#include <QTimer>

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>

#include "qmtDataTable.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderData_Balance.h"
#include "qmtTraderHelpers.h"
#include "qmtTraderSettings.h"
#include "qmtUIApplication.h"

// ---- numbers ---------------------------------------------------------------------------------------

std::string TradeBarNumberText(long double aValue) { return TraderNumberText(aValue); }

long double TradeBarTextToNumber(const std::string& aText) { return TraderStrToFloat(aText); }

// Rounds to the nearest multiple of aStep, with halves away from zero. A step of zero or less,
// which GetSteps gives while the symbol's steps are unknown, leaves the value unrounded. Example:
// 27000.14 with step 0.1 is 270001.4 steps, rounded to 270001, giving 27000.1.
long double RoundToStep(long double aValue, long double aStep) {
  if (aStep <= 0) return aValue;
  // Through the step's own decimal text, so 0.1 steps give 27000.1, not 27000.0999999.
  const long double lSteps = std::round(aValue / aStep);
  return TraderStrToFloat(TradeBarNumberText(lSteps * aStep));
}

long double RoundDownToStep(long double aValue, long double aStep) {
  if (aStep <= 0) return aValue;
  // Floors the number of steps, with 1e-9 of a step as slack so a quotient such as 2.9999999999
  // from a binary fraction still counts as 3. Example: 0.0375 with lot 0.01 is 3.75 steps, floored
  // to 3, giving 0.03.
  const long double lSteps = std::floor(aValue / aStep + 1e-9L);
  return TraderStrToFloat(TradeBarNumberText(lSteps * aStep));
}

namespace {

// A price from a definition's kind, operator, margin and unit. A fixed value is the margin itself.
// Otherwise the base is the last, bid or ask price, and the margin is added or subtracted as an
// amount, as ticks times q.Tick, or as a percent of the base. Example: bid 100, minus, 2 ticks of
// 0.5 gives 99.
long double PriceOf(std::uint8_t aKind, std::uint8_t aOperator, long double aMargin, std::uint8_t aUnit, const TqmtTradeBarQuote& q) {
  if (aKind == tbopValue) return aMargin;
  const long double lBase = aKind == tbopLast ? q.Last : aKind == tbopBid ? q.Bid : aKind == tbopAsk ? q.Ask : -1;
  // An unknown kind (such as the 255 an unselected list saves) or a quote not yet received returns
  // -1. PriceOrder reports that as a price that is not positive.
  if (!(lBase > 0)) return -1;
  const long double lDelta = aUnit == tbouTicks ? aMargin * q.Tick : aUnit == tbouPercent ? lBase * aMargin / 100 : aMargin;
  if (aOperator == tbomSum) return lBase + lDelta;
  if (aOperator == tbomMinus) return lBase - lDelta;
  // Any operator other than plus or minus gives the base price with no margin.
  return lBase;
}

// A missing key reads as "0.00". A value that is not a number reads as 0 instead of stopping the
// load.
long double ReadMargin(TqmtIniFile& s, const std::string& aSection, const char* aKey) {
  try {
    return TradeBarTextToNumber(s.ReadString(aSection, aKey, "0.00"));
  } catch (const std::exception&) {
    return 0;  // not a number in the file: the key's default
  }
}

// Used for button captions and the "Order sent" message; an unknown type gives an empty word.
const char* TypeText(std::uint8_t aType) {
  switch (aType) {
    case tbotMarket:
      return "MARKET";
    case tbotLimit:
      return "LIMIT";
    case tbotStop:
      return "STOP";
    case tbotStopLimit:
      return "STOP LIMIT";
    default:
      return "";
  }
}

const char* SideText(std::uint8_t aSide) { return aSide == tbosBuy ? "BUY" : aSide == tbosSell ? "SELL" : ""; }

std::string Number(long double aValue) { return TradeBarNumberText(aValue); }

}  // namespace

// ---- definitions -------------------------------------------------------------------------------------

TqmtTradeBarOrder::TqmtTradeBarOrder(std::string aID) : FID(std::move(aID)) {
  // Derives the shared section name. It drops the symbol part before the last dot but keeps any
  // prefix up to a ':' that comes before that dot. Example: "M:BTCUSDT.Order3" gives "M:Order3",
  // "BTCUSDT.Order3" gives "Order3", and an ID without a dot is its own shared ID.
  const auto lDot = FID.rfind('.');
  const auto lMarket = FID.find(':');
  const std::string lPrefix = lMarket == std::string::npos || (lDot != std::string::npos && lMarket > lDot) ? "" : FID.substr(0, lMarket + 1);
  FSharedID = lDot == std::string::npos ? FID : lPrefix + FID.substr(lDot + 1);
}

// Both prices use the same rules. PriceOrder passes one quote it read once, so a stop-limit's stop
// and limit are priced from the same market moment.
long double TqmtTradeBarOrder::GetLimitPrice(const TqmtTradeBarQuote& aQuote) const {
  return PriceOf(LimitPrice, LimitPriceOperator, LimitPriceMargin, LimitPriceUnit, aQuote);
}

long double TqmtTradeBarOrder::GetStopPrice(const TqmtTradeBarQuote& aQuote) const {
  return PriceOf(StopPrice, StopPriceOperator, StopPriceMargin, StopPriceUnit, aQuote);
}

void TqmtTradeBarOrder::LoadSettings() {
  TqmtIniFile& s = GetTraderSettings();
  // A symbol's own definition is one with an order type; its buttons' Enabled and Visible live in
  // the same section and do not make one.
  Own = !s.ReadString(FID, "OrderType", "").empty();
  const std::string& lSection = ID();
  Description = s.ReadString(lSection, "Description", "");
  // The stored type number is the definition dialog's list position, so a missing key reads as its
  // first entry, None, which DoTradeBarOrder refuses.
  OrderType = static_cast<std::uint8_t>(s.ReadInteger(lSection, "OrderType", 0));
  Side = static_cast<std::uint8_t>(s.ReadInteger(lSection, "Side", 0));
  Confirmation = s.ReadBool(lSection, "Confirmation", true);
  auto lStop = [&] {
    StopPrice = static_cast<std::uint8_t>(s.ReadInteger(lSection, "StopPrice", 0));
    StopPriceOperator = static_cast<std::uint8_t>(s.ReadInteger(lSection, "StopPriceOperator", 0));
    StopPriceMargin = ReadMargin(s, lSection, "StopPriceMargin");
    // A file with no unit key reads as an amount.
    StopPriceUnit = static_cast<std::uint8_t>(s.ReadInteger(lSection, "StopPriceUnit", tbouAmount));
  };
  auto lLimit = [&] {
    LimitPrice = static_cast<std::uint8_t>(s.ReadInteger(lSection, "LimitPrice", 0));
    LimitPriceOperator = static_cast<std::uint8_t>(s.ReadInteger(lSection, "LimitPriceOperator", 0));
    LimitPriceMargin = ReadMargin(s, lSection, "LimitPriceMargin");
    LimitPriceUnit = static_cast<std::uint8_t>(s.ReadInteger(lSection, "LimitPriceUnit", tbouAmount));
  };
  // Only the prices the type uses are read. Fields for other types keep what they held, and
  // PriceOrder looks only at the used ones.
  if (OrderType == tbotLimit) lLimit();
  if (OrderType == tbotStop) lStop();
  if (OrderType == tbotStopLimit) lStop(), lLimit();
}

void TqmtTradeBarOrder::SaveSettings() {
  TqmtIniFile& s = GetTraderSettings();
  // Made shared: the symbol's own definition goes (an empty order type is none).
  if (!Own && !s.ReadString(FID, "OrderType", "").empty()) s.WriteString(FID, "OrderType", "");
  const std::string& lSection = ID();
  s.WriteString(lSection, "Description", Description);
  s.WriteInteger(lSection, "OrderType", OrderType);
  s.WriteInteger(lSection, "Side", Side);
  s.WriteBool(lSection, "Confirmation", Confirmation);
  // Margins as their shortest exact decimal: 0.126 stays 0.126 after a restart.
  auto lStop = [&] {
    s.WriteInteger(lSection, "StopPrice", StopPrice);
    s.WriteInteger(lSection, "StopPriceOperator", StopPriceOperator);
    s.WriteString(lSection, "StopPriceMargin", TradeBarNumberText(StopPriceMargin));
    // The unit key is written only when it is not an amount or already exists, so a file that
    // never had it stays without it and still reads back as an amount.
    if (StopPriceUnit != tbouAmount || !s.ReadString(lSection, "StopPriceUnit", "").empty()) s.WriteInteger(lSection, "StopPriceUnit", StopPriceUnit);
  };
  auto lLimit = [&] {
    s.WriteInteger(lSection, "LimitPrice", LimitPrice);
    s.WriteInteger(lSection, "LimitPriceOperator", LimitPriceOperator);
    s.WriteString(lSection, "LimitPriceMargin", TradeBarNumberText(LimitPriceMargin));
    if (LimitPriceUnit != tbouAmount || !s.ReadString(lSection, "LimitPriceUnit", "").empty())
      s.WriteInteger(lSection, "LimitPriceUnit", LimitPriceUnit);
  };
  // Only the used type's prices are written. Keys left in the section from an earlier type stay
  // but are not read for this type.
  if (OrderType == tbotLimit) lLimit();
  if (OrderType == tbotStop) lStop();
  if (OrderType == tbotStopLimit) lStop(), lLimit();
}

void TqmtTradeBarOrders::DoInitialize(int aSize, const std::string& aSymbol) {
  if (Count() == aSize) return;
  FOrders.clear();
  // Numbered from 1, so order i sits at index i-1. OrderClick and DoEditOrder find it by
  // subtracting one from the button's tag.
  for (int i = 1; i <= aSize; ++i)
    FOrders.push_back(std::make_unique<TqmtTradeBarOrder>(TraderMarketSection(aSymbol + ".Order" + std::to_string(i))));
}

TqmtTradeBarOrder* TqmtTradeBarOrders::GetOrder(int aIndex) const {
  // An index out of range gives null, which DoTradeBarOrder and DoEditOrder treat as nothing to
  // do.
  return aIndex >= 0 && aIndex < Count() ? FOrders[static_cast<std::size_t>(aIndex)].get() : nullptr;
}

void TqmtTradeBarOrders::LoadSettings() {
  for (auto& o : FOrders) o->LoadSettings();
}

// ---- confirmation ----------------------------------------------------------------------------------

TqmtOrderConfirmation ConfirmationOf(const TqmtTraderOrderRequest& r, long double aValue, const std::string& aValueAsset) {
  // Builds what the dialog shows from the request as it will leave. The price is set only for
  // types with a limit and the trigger only for types with a trigger; the dialog hides any row
  // left at 0.
  TqmtOrderConfirmation c;
  c.Symbol = r.Symbol;
  c.Side = TraderSideText(r.Side);
  c.Size = r.Size;
  if (TraderOrderHasLimit(r.Type)) c.Price = r.Price;
  if (TraderOrderHasTrigger(r.Type)) c.Trigger = r.StopPrice;
  c.ReduceOnly = r.ReduceOnly;
  c.Callback = r.CallbackRate;
  c.Value = aValue;
  c.ValueAsset = aValueAsset;
  // With a client, the type and time in force are the names the client sends. A symbol with a
  // contract size shows its size in contracts.
  if (TqmtTraderClient* t = GetTraderClient()) {
    const TqmtTraderClient::TWireName n = t->WireName(r);
    c.Type = n.Type, c.TimeInForce = n.TimeInForce;
    c.Market = t->MarketName();
    TqmtTraderSymbolRules lRules;
    if (t->SymbolRules(r.Symbol, lRules) && lRules.ContractSize > 0) c.SizeUnit = "contracts";
  } else {
    // Without a client, only the generic type name is available.
    c.Type = TraderOrderTypeText(r.Type);
  }
  return c;
}

TFRMTradeBarConfirmation::TFRMTradeBarConfirmation(QWidget* aParent) : QDialog(aParent) {
  setWindowTitle("Confirm the order");
  // Frameless, so the border from the style sheet below is the dialog's only outline.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setMinimumWidth(300);
  setModal(true);
  setStyleSheet("QDialog { border: 1px solid #808080; }");
  auto* lLayout = new QVBoxLayout(this);
  FForm = new QFormLayout();
  // Each row is a read-only field that never takes focus, so Enter stays with the default Ok
  // button. Price and Trigger hand back their labels.
  auto lField = [&](const char* aLabel, bool aNumber, QLabel** aLabelOut = nullptr) {
    auto* e = new QLineEdit(this);
    e->setReadOnly(true);
    e->setFocusPolicy(Qt::NoFocus);
    if (aNumber) e->setAlignment(Qt::AlignRight);
    auto* l = new QLabel(aLabel, this);
    FForm->addRow(l, e);
    if (aLabelOut) *aLabelOut = l;
    return e;
  };
  txtSymbol = lField("Symbol", false);
  txtOrderSide = lField("Side", false);
  txtOrderType = lField("Type", false);
  txtLimitPrice = lField("Price", true, &lblLimitPrice);
  txtStopPrice = lField("Trigger", true, &lblStopPrice);
  txtSize = lField("Size", true);
  txtValue = lField("Value", true);
  txtTimeInForce = lField("Time in force", false);
  txtReduceOnly = lField("Reduce-only", false);
  txtTakeProfit = lField("Take-profit", true);
  txtStopLoss = lField("Stop-loss", true);
  txtCallback = lField("Callback", true);
  txtMarket = lField("Market", false);
  lLayout->addLayout(FForm);
  lblMarketNow = new QLabel(this);
  lblMarketNow->setObjectName("lblMarketNow");
  lLayout->addWidget(lblMarketNow);
  lblProblem = new QLabel(this);
  lblProblem->setStyleSheet("color: #b00000;");
  lblProblem->setWordWrap(true);
  lblProblem->hide();
  lLayout->addWidget(lblProblem);
  auto* lBottom = new QHBoxLayout();
  lBottom->addStretch(1);
  btnOk = new QPushButton("Ok", this);
  btnCancel = new QPushButton("Cancel", this);
  // Enter confirms what is shown; Escape (QDialog's own) cancels.
  btnOk->setDefault(true);
  btnOk->setAutoDefault(true);
  btnCancel->setAutoDefault(false);
  lBottom->addWidget(btnOk);
  lBottom->addWidget(btnCancel);
  lLayout->addLayout(lBottom);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  FTimer = new QTimer(this);
  // While the dialog is open, Refresh runs four times a second. done stops it before the dialog
  // closes.
  FTimer->setInterval(250);
  connect(FTimer, &QTimer::timeout, this, &TFRMTradeBarConfirmation::Refresh);
  FTimer->start();
  btnOk->setFocus();
}

void TFRMTradeBarConfirmation::Show(const TqmtOrderConfirmation& o) {
  Order = o;
  auto lNumber = [](long double v) { return QString::fromStdString(TradeBarNumberText(v)); };
  auto lRow = [&](QLineEdit* aField, bool aShown, const QString& aText) {
    aField->setText(aText);
    // Hides or shows the label and the field together, so a price the order does not have leaves
    // no empty row.
    FForm->setRowVisible(aField, aShown);
  };
  txtSymbol->setText(QString::fromStdString(o.Symbol));
  txtOrderSide->setText(QString::fromStdString(o.Side));
  txtOrderType->setText(QString::fromStdString(o.Type));
  lRow(txtLimitPrice, o.Price > 0, lNumber(o.Price));
  lRow(txtStopPrice, o.Trigger > 0, lNumber(o.Trigger));
  txtSize->setText(lNumber(o.Size) + (o.SizeUnit.empty() ? QString() : " " + QString::fromStdString(o.SizeUnit)));
  // The value shows with two decimals, followed by its asset when one is known.
  lRow(txtValue, o.Value > 0, QString::fromStdString(FormatFloat("0.00", o.Value) + (o.ValueAsset.empty() ? "" : " " + o.ValueAsset)));
  lRow(txtTimeInForce, !o.TimeInForce.empty(), QString::fromStdString(o.TimeInForce));
  lRow(txtReduceOnly, o.ReduceOnly, "yes");
  lRow(txtTakeProfit, o.TakeProfit > 0, lNumber(o.TakeProfit));
  lRow(txtStopLoss, o.StopLoss > 0, lNumber(o.StopLoss));
  lRow(txtCallback, o.Callback > 0, lNumber(o.Callback) + " %");
  lRow(txtMarket, !o.Market.empty(), QString::fromStdString(o.Market));
  ShowMarket();
}

// Without a client the market line keeps its last text.
void TFRMTradeBarConfirmation::ShowMarket() {
  if (TqmtTraderClient* c = GetTraderClient()) {
    const TqmtTraderClient::TQuote q = c->MarketQuote(Order.Symbol);
    auto lText = [](long double v) { return v > 0 ? QString::fromStdString(TradeBarNumberText(v)) : QString("-"); };
    QString lLine = "Bid " + lText(q.Bid) + QString::fromUtf8(" \u00b7 Ask ") + lText(q.Ask) + QString::fromUtf8(" \u00b7 Last ") + lText(q.Last);
    // The figures are still shown, marked as not live, so the user can judge how stale they are.
    if (!c->MarketDataState().Live()) lLine += " (not live)";
    lblMarketNow->setText(lLine);
  }
}

void TFRMTradeBarConfirmation::Refresh() {
  // Without Reprice (an order at fixed prices), only the market line updates.
  if (!Reprice) return ShowMarket();
  TqmtOrderConfirmation lNow = Order;
  // A copy is repriced so that a refusal leaves Order and the figures shown as they were, with the
  // reason displayed under them.
  const std::string lWhy = Reprice(lNow);
  lblProblem->setVisible(!lWhy.empty());
  lblProblem->setText(QString::fromStdString(lWhy.empty() ? std::string() : "Not sendable now: " + lWhy));
  if (lWhy.empty())
    Show(lNow);
  else
    ShowMarket();
}

void TFRMTradeBarConfirmation::done(int aResult) {
  // Stopped first, so no Refresh runs while the dialog is closing.
  FTimer->stop();
  if (aResult == QDialog::Accepted && Reprice) {
    // Priced at the moment of "Ok": the market as it is now, or refused with the reason.
    TqmtOrderConfirmation lNow = Order;
    // A refusal at Ok makes ConfirmOrder fail even though the dialog was accepted.
    Refused = Reprice(lNow);
    if (Refused.empty()) Order = lNow;
  }
  QDialog::done(aResult);
}

// Returns true only when Ok was pressed and the repricing at that moment succeeded; aOrder then
// holds those figures. Cancel returns false with aWhy empty, so the caller says nothing.
bool ConfirmOrder(TqmtOrderConfirmation& aOrder, const std::function<std::string(TqmtOrderConfirmation&)>& aReprice,
                  std::string& aWhy) {
  // Parented to the active window so it stays modal over the window the order came from.
  TFRMTradeBarConfirmation d(QApplication::activeWindow());
  d.Show(aOrder);
  // Set after the first Show, which displays the figures the caller priced; the timer's first
  // repricing follows a quarter second later.
  d.Reprice = aReprice;
  d.adjustSize();
  CentreOnScreen(&d);
  if (d.exec() != QDialog::Accepted) return false;
  if (!d.Refused.empty()) {
    aWhy = d.Refused;
    return false;
  }
  aOrder = d.Order;
  return true;
}

// ---- the bar -----------------------------------------------------------------------------------------

TFRAMETradeBar::TFRAMETradeBar(QWidget* aParent) : TFRAMEBase(aParent) {
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  // The bar is a vertical tool bar holding the symbol, last price, size, value line, button grid
  // and cancel button, in that order.
  toolTradeBar = new QToolBar("Tool Trade Bar", this);
  toolTradeBar->setObjectName("toolTradeBar");
  toolTradeBar->setOrientation(Qt::Vertical);
  toolTradeBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  lLayout->addWidget(toolTradeBar);
  // A button whose order awaits the exchange's answer.
  setStyleSheet("QToolButton[inFlight=\"true\"] { background: #ffd966; font-style: italic; }");

  txtSymbol = new QLineEdit(this);
  txtSymbol->setReadOnly(true);
  txtSymbol->setToolTip("Symbol Name");
  txtSymbol->setStyleSheet("QLineEdit { background: #202830; color: white; font-weight: bold; font-size: 13pt; }");
  txtLast = new QLineEdit("0.00", this);
  txtLast->setReadOnly(true);
  txtLast->setToolTip("Last price");
  txtLast->setAlignment(Qt::AlignRight);
  txtLast->setStyleSheet("QLineEdit { background: #b8f0b0; }");
  txtSize = new QLineEdit("1.00", this);
  txtSize->setToolTip("Size");
  txtSize->setAlignment(Qt::AlignRight);
  toolTradeBar->addWidget(txtSymbol);
  AddSeparator("ToolButton2");
  toolTradeBar->addWidget(txtLast);
  AddSeparator("ToolButton3");
  toolTradeBar->addWidget(txtSize);
  lblValue = new QLabel(this);
  lblValue->setObjectName("lblValue");
  lblValue->setAlignment(Qt::AlignRight);
  lblValue->setWordWrap(true);  // a long value takes a second line rather than losing its start
  lblValue->setToolTip("The size in the base asset and its value in the quote asset, at the last price");
  QFont lSmall = lblValue->font();
  lSmall.setPointSizeF(lSmall.pointSizeF() * 0.85);
  lblValue->setFont(lSmall);
  toolTradeBar->addWidget(lblValue);
  // This tooltip replaces the short one set above; SizeOf parses these three forms.
  txtSize->setToolTip("Size: 0.5 (the base asset), 500 USDT (a value in the quote asset) or 10% (of the available balance)."
                      " Right-click for presets.");
  txtSize->setContextMenuPolicy(Qt::CustomContextMenu);
  // The right-click menu lists the symbol's size presets in place of the usual edit menu.
  connect(txtSize, &QLineEdit::customContextMenuRequested, this, [this](const QPoint& aAt) { ShowSizePresets(txtSize->mapToGlobal(aAt)); });
  // The value line follows each keystroke. ShowValue only reads, so it does not touch the settings
  // file.
  connect(txtSize, &QLineEdit::textChanged, this, [this] { ShowValue(); });
  AddSeparator("ToolButton4");
  // The eight buttons two by two (a buy beside its sell, as they are usually defined), so that all
  // of them and "Cancel Orders" fit beside the chart at the window's first size.
  pnlOrderButtons = new QWidget(this);
  pnlOrderButtons->setObjectName("pnlOrderButtons");
  auto* lButtons = new QGridLayout(pnlOrderButtons);
  lButtons->setContentsMargins(0, 2, 0, 2);
  lButtons->setHorizontalSpacing(2);
  lButtons->setVerticalSpacing(2);
  // Names for the three divider lines, which sit after the first, second and third pairs of
  // buttons.
  const char* lDividers[] = {"ToolButton5", "ToolButton1", "ToolButton8"};
  for (int k = 1; k <= 8; ++k) {
    // k=3 and k=4 share row 2 in columns 0 and 1, and their divider takes row 3. Buttons land on
    // rows 0, 2, 4 and 6, dividers on rows 1, 3 and 5.
    const int lRow = (k - 1) / 2 * 2;  // a divider row after each pair
    // The button's tag is its number k, which ShowInFlight and OrderClick turn back into index
    // k-1.
    OrderButtons.push_back(AddButton(QString::number(k), "Order" + std::to_string(k), k, lButtons, lRow, (k - 1) % 2));
    if (k % 2 == 0 && k < 8) {
      auto* lLine = new QFrame(pnlOrderButtons);
      lLine->setFrameShape(QFrame::HLine);
      lLine->setFrameShadow(QFrame::Sunken);
      lButtons->addWidget(lLine, lRow + 1, 0, 1, 2);
      // k/2-1 maps k=2, 4, 6 to dividers 0, 1, 2.
      AddStateItem(lDividers[k / 2 - 1], lLine);
    }
  }
  toolTradeBar->addWidget(pnlOrderButtons);
  AddSeparator("ToolButton7");
  // Tag 99 marks the cancel button. ShowInFlight looks for it, and AddButton hides "Edit Order" in
  // its menu.
  btnCancelOpenOrders = AddButton("Cancel Orders", "btnCancelOpenOrders", 99);
  AddSeparator("ToolButton9");
  btnReset = new QToolButton(this);
  btnReset->setObjectName("btnReset");
  btnReset->setText("...");
  // Registered in FItems so the settings' Enabled and Visible apply to it as well.
  FItems.emplace_back("btnReset", toolTradeBar->addWidget(btnReset));
  popupMenuForm = new QMenu(this);
  mnuFormResetButtons = popupMenuForm->addAction("Reset Buttons");
  connect(btnReset, &QToolButton::clicked, this, [this] { popupMenuForm->popup(QCursor::pos()); });
  connect(mnuFormResetButtons, &QAction::triggered, this, [this] { UIAction([this] { ResetButtons(); }); });
  // Never folded behind an extension button: the page scrolls the bar instead.
  toolTradeBar->setMinimumHeight(toolTradeBar->sizeHint().height());
  for (QToolButton* b : OrderButtons)
    connect(b, &QToolButton::clicked, this, [this, b] { UIAction([this, b] { OrderClick(b); }); });
  // The size is written when editing ends (not per keystroke: each write replaces the file on disk),
  // and read back with the symbol.
  connect(txtSize, &QLineEdit::editingFinished, this, [this] {
    // Only once a symbol is set, because the key lives in that symbol's section.
    if (!FSymbol.empty())
      UIAction([&] { GetTraderSettings().WriteString(Section(objectName().toStdString()), "Size", txtSize->text().toStdString()); });
  });
  // The last price shown keeps up with the trades between tickers (four times a second): the bar
  // and the tape tell one price.
  auto* lLastTimer = new QTimer(this);
  lLastTimer->setInterval(250);
  connect(lLastTimer, &QTimer::timeout, this, [this] { ShowLast(); });
  lLastTimer->start();
}

// Nothing shows until the first ticker has arrived. After that, the client's last price wins when
// positive, otherwise the ticker's last price.
void TFRAMETradeBar::ShowLast() {
  if (!FHasLast) return;
  const long double lLast = Quote().Last;
  const QString lText = QString::fromStdString(FormatFloat("0.0000", lLast > 0 ? lLast : FLastPrice));
  // Compared first, so an unchanged price does not redraw the field four times a second.
  if (txtLast->text() != lText) txtLast->setText(lText);
}

TFRAMETradeBar::~TFRAMETradeBar() {
  // First of all: no listener call may reach a bar being taken apart.
  FTickerRegistration.Reset();
  FCommandsRegistration.Reset();
}

// The lock is held while aSubmit runs. A result for this ticket arriving meanwhile on the stream
// thread waits in OnCommandResult until the ticket is recorded with the tag of the button pressed.
// A ladder order's tag 0 is recorded as well, but no button shows it.
void TFRAMETradeBar::SubmitFor(const std::function<std::uint64_t()>& aSubmit) {
  {
    std::lock_guard g(FTicketLock);
    FTickets[aSubmit()] = FPressedTag;
  }
  ShowInFlight(FPressedTag);
}

// Counts the tickets waiting for one tag; a tag of 0 matches the settled-pending and ladder
// tickets.
int TFRAMETradeBar::InFlight(int aTag) const {
  std::lock_guard g(FTicketLock);
  int n = 0;
  for (const auto& [t, lTag] : FTickets) n += lTag == aTag ? 1 : 0;
  return n;
}

void TFRAMETradeBar::ShowInFlight(int aTag) {
  // Tag 99 is the cancel button and tags 1 to 8 are the order buttons; any other tag marks no
  // button.
  QToolButton* b = aTag == 99 ? btnCancelOpenOrders
                   : aTag >= 1 && aTag <= static_cast<int>(OrderButtons.size()) ? OrderButtons[static_cast<std::size_t>(aTag - 1)]
                                                                              : nullptr;
  if (!b) return;
  const int n = InFlight(aTag);
  b->setProperty("inFlight", n > 0);
  // For example, three waiting orders read "3 orders in flight".
  b->setToolTip(n > 0 ? QString("%1 in flight: waiting for the exchange's answer").arg(n == 1 ? "One order" : QString::number(n) + " orders")
                      : QString());
  // A dynamic property takes effect in the style sheet once the button is polished again.
  b->style()->unpolish(b);
  b->style()->polish(b);
}

// Runs on the stream thread. Results for other senders' tickets are dropped here without queueing
// anything, and the rest is moved to the UI thread with the result copied by value.
void TFRAMETradeBar::OnCommandResult(TObject*, const TqmtTraderCommandResult& aResult) {
  {
    std::lock_guard g(FTicketLock);
    if (!FTickets.count(aResult.Ticket)) return;
  }
  QMetaObject::invokeMethod(this, [this, aResult] { ApplyResult(aResult); }, Qt::QueuedConnection);
}

void TFRAMETradeBar::ApplyResult(const TqmtTraderCommandResult& aResult) {
  int lTag = 0;
  {
    std::lock_guard g(FTicketLock);
    // Looked up again because the ticket may have been settled between the stream thread's check
    // and this call.
    auto lIt = FTickets.find(aResult.Ticket);
    if (lIt == FTickets.end()) return;
    lTag = lIt->second;
    // An unknown outcome stays followed (without the button) until it is settled.
    if (aResult.Outcome == TqmtTraderOutcome::tocUnknown && aResult.Kind == TqmtTraderCommandKind::tckOrder)
      lIt->second = 0;
    else
      FTickets.erase(lIt);
  }
  // The button's count is recomputed. An unknown outcome moved to tag 0 no longer counts, so the
  // button clears even though the ticket stays followed.
  if (lTag) ShowInFlight(lTag);  // the window tells the outcome, for every sender alike
}

void TFRAMETradeBar::AddSeparator(const std::string& aName) {
  QAction* a = toolTradeBar->addSeparator();
  a->setObjectName(QString::fromStdString(aName));
  // Kept in FItems under its name so DoLoadButtons and ResetButtons apply the stored Visible state
  // to separators too.
  FItems.emplace_back(aName, a);
}

QAction* TFRAMETradeBar::AddStateItem(const std::string& aName, QWidget* aWidget) {
  // An item of the button grid: its action holds the Enabled and Visible state the settings keep,
  // and the widget follows it.
  auto* a = new QAction(this);
  a->setObjectName(QString::fromStdString(aName));
  // Only visibility follows the action. DoLoadButtons enables the widget directly through
  // ItemWidget.
  connect(a, &QAction::changed, aWidget, [a, aWidget] { aWidget->setVisible(a->isVisible()); });
  FItems.emplace_back(aName, a);
  FItemWidgets[aName] = aWidget;
  return a;
}

// Tool bar items have a widget for their action. Grid items have their widget in FItemWidgets.
// Separators and divider actions without a widget give null.
QWidget* TFRAMETradeBar::ItemWidget(const std::string& aName, QAction* aAction) const {
  if (QWidget* w = toolTradeBar->widgetForAction(aAction)) return w;
  const auto lIt = FItemWidgets.find(aName);
  return lIt == FItemWidgets.end() ? nullptr : lIt->second;
}

QToolButton* TFRAMETradeBar::AddButton(const QString& aCaption, const std::string& aName, int aTag, QGridLayout* aGrid, int aRow,
                                       int aColumn) {
  // A grid button belongs to the grid's panel; any other button belongs to the bar itself.
  auto* b = new QToolButton(aGrid ? aGrid->parentWidget() : this);
  b->setObjectName(QString::fromStdString(aName));
  b->setText(aCaption);
  b->setProperty("tag", aTag);
  // The button's menu on a right-click (or a press held): no arrow takes room from the caption.
  b->setPopupMode(QToolButton::DelayedPopup);
  b->setContextMenuPolicy(Qt::CustomContextMenu);
  // Opens the menu set below; setMenu runs before the button can be clicked.
  connect(b, &QToolButton::customContextMenuRequested, b, [b](const QPoint& aAt) { b->menu()->popup(b->mapToGlobal(aAt)); });
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The button's own menu: it acts on this button, whichever the mouse entered last.
  auto* m = new QMenu(b);
  QAction* lEdit = m->addAction("Edit Order");
  m->addSeparator();
  QAction* lEnabled = m->addAction("Enabled");
  QAction* lVisible = m->addAction("Visible");
  lEnabled->setCheckable(true);
  lVisible->setCheckable(true);
  // The cancel button's menu offers only Enabled and Visible.
  lEdit->setVisible(aTag != 99);
  // The check marks are read from the button each time the menu opens, so they match settings
  // loaded or reset since.
  connect(m, &QMenu::aboutToShow, b, [b, lEnabled, lVisible] {
    lEnabled->setChecked(b->isEnabled());
    lVisible->setChecked(b->isVisible());
  });
  connect(lEdit, &QAction::triggered, this, [this, b] { UIAction([this, b] { DoEditOrder(b); }); });
  connect(lEnabled, &QAction::triggered, this, [this, b, aName] {
    UIAction([&] {
      // Toggles the button's enabled state and keeps its visibility as it is, then stores the new
      // state under the button's section.
      SetButtonState(b, !b->isEnabled(), ToolAction(aName)->isVisible());
      GetTraderSettings().WriteBool(Section(aName), "Enabled", b->isEnabled());
    });
  });
  connect(lVisible, &QAction::triggered, this, [this, b, aName] {
    UIAction([&] {
      QAction* a = ToolAction(aName);
      // Visibility goes through the item's action, which hides the grid widget or tool bar entry
      // and keeps the bar's layout consistent.
      a->setVisible(!a->isVisible());
      GetTraderSettings().WriteBool(Section(aName), "Visible", a->isVisible());
    });
  });
  b->setMenu(m);
  // Grid buttons get their own state action. A tool bar button uses the action the tool bar
  // creates for it.
  if (aGrid) {
    aGrid->addWidget(b, aRow, aColumn);
    AddStateItem(aName, b);
  } else {
    FItems.emplace_back(aName, toolTradeBar->addWidget(b));
  }
  return b;
}

void TFRAMETradeBar::SetButtonState(QToolButton* aButton, bool aEnabled, bool aVisible) {
  aButton->setEnabled(aEnabled);
  // The action is found by the button's object name, which AddButton set to the same name FItems
  // uses.
  ToolAction(aButton->objectName().toStdString())->setVisible(aVisible);
}

QAction* TFRAMETradeBar::ToolAction(const std::string& aName) const {
  // Linear search over the bar's few items; a name never added gives null.
  for (const auto& [n, a] : FItems)
    if (n == aName) return a;
  return nullptr;
}

void TFRAMETradeBar::SetSymbol(const std::string& aSymbol) {
  TqmtTraderClient* c = GetTraderClient();
  // The ticker listener goes first, as in the destructor, so FSymbol, which OnTickerEvent reads on
  // the stream thread, changes while no listener is registered.
  FTickerRegistration.Reset();
  FSymbol = aSymbol;
  DoLoadOrders(aSymbol);
  DoLoadButtons();
  // The size the user left here last time: a click after a restart sends what was shown then.
  if (!aSymbol.empty()) {
    // The size is read from this bar's section for the new symbol. A missing key keeps the text
    // currently in the field.
    const std::string lSize = GetTraderSettings().ReadString(Section(objectName().toStdString()), "Size", "");
    if (!lSize.empty()) txtSize->setText(QString::fromStdString(lSize));
  }
  if (!aSymbol.empty() && c) {
    FTickerRegistration = c->ListenTicker({this, &TFRAMETradeBar::OnTickerEvent});
    // Made once and kept across symbol changes, since tickets sent for the previous symbol can
    // still be answered.
    if (!FCommandsRegistration.Active()) FCommandsRegistration = c->ListenCommandResult({this, &TFRAMETradeBar::OnCommandResult});
    // The steps for rounding, read off this thread when the market's list lacks them.
    TqmtTraderSymbol* s = c->Broker().Symbols().GetSymbol(aSymbol);
    // Asked at most once for the bar. Until the steps arrive, GetSteps gives 0 and no rounding is
    // done.
    if ((!s || s->PriceStep() <= 0) && !FAskedSymbols) {
      FAskedSymbols = true;
      c->SubmitTask(aSymbol, "read the symbols' price and lot steps", [c] { c->GetSymbols(); });
    }
  }
}

void TFRAMETradeBar::DoLoadOrders(const std::string& aSymbol) {
  FTradeBarOrders.DoInitialize(8, aSymbol);
  FTradeBarOrders.LoadSettings();
  // Also refreshes the eight captions, since the new symbol may have definitions of its own.
  for (int i = 0; i < 8; ++i) ShowCaption(i);
}

void TFRAMETradeBar::ShowCaption(int aIndex) {
  // Undefined: the number of its key (Ctrl+N); defined: its description, or what it does.
  const TqmtTradeBarOrder* o = FTradeBarOrders.GetOrder(aIndex);
  QToolButton* b = OrderButtons[static_cast<std::size_t>(aIndex)];
  const QString lKey = QString("Ctrl+%1").arg(aIndex + 1);
  if (!o || !o->Defined()) {
    b->setText(QString::number(aIndex + 1));
    b->setToolTip(QString("Not defined (%1): \"Edit Order\" in its menu defines it").arg(lKey));
    return;
  }
  std::string lText = o->Description;
  // Without a description the caption is the side and type, such as "Sell STOP LIMIT". Any side
  // other than sell reads as "Buy".
  if (lText.empty()) lText = std::string(o->Side == tbosSell ? "Sell " : "Buy ") + TypeText(o->OrderType);
  b->setText(QString::fromStdString(lText));
  b->setToolTip(QString::fromStdString(lText) + " (" + lKey + (o->Own ? ", this symbol's own)" : ", for every symbol)"));
}

void TFRAMETradeBar::DoLoadButtons() {
  TqmtIniFile& s = GetTraderSettings();
  for (const auto& [lName, lAction] : FItems) {
    // Both default to true, so an item with no stored state starts enabled and visible.
    const bool lEnabled = s.ReadBool(Section(lName), "Enabled", true);
    const bool lVisible = s.ReadBool(Section(lName), "Visible", true);
    // Grid buttons are not enabled by their action, so the widget is set directly as well.
    if (auto* w = ItemWidget(lName, lAction)) w->setEnabled(lEnabled);
    lAction->setEnabled(lEnabled);
    lAction->setVisible(lVisible);
  }
}

// Writes both keys for every item, so the reset survives a restart.
void TFRAMETradeBar::ResetButtons() {
  TqmtIniFile& s = GetTraderSettings();
  for (const auto& [lName, lAction] : FItems) {
    if (auto* w = ItemWidget(lName, lAction)) w->setEnabled(true);
    lAction->setEnabled(true);
    lAction->setVisible(true);
    s.WriteBool(Section(lName), "Enabled", true);
    s.WriteBool(Section(lName), "Visible", true);
  }
}

void TFRAMETradeBar::OnTickerEvent(TObject*, const TqmtTraderTicker& aTicker) {
  // Runs on the stream thread; tickers for other symbols are ignored.
  if (aTicker.Symbol() != FSymbol) return;
  std::lock_guard lGuard(FTickLock);
  FPendingPrice = aTicker.Price();
  // A ticker without a bid or ask keeps the previous one, so the quote does not drop to 0.
  if (aTicker.Bid() > 0) FPendingBid = aTicker.Bid();
  if (aTicker.Ask() > 0) FPendingAsk = aTicker.Ask();
  // Only one ApplyTicker waits in the queue at a time. Ten tickers arriving before the UI thread
  // runs give one call, with the last values.
  if (FPosted) return;
  FPosted = true;
  QMetaObject::invokeMethod(this, &TFRAMETradeBar::ApplyTicker, Qt::QueuedConnection);
}

void TFRAMETradeBar::ApplyTicker() {
  {
    std::lock_guard lGuard(FTickLock);
    FLastPrice = FPendingPrice;
    FBid = FPendingBid;
    FAsk = FPendingAsk;
    // Cleared under the lock, so the next ticker posts a new call and no values are lost between
    // the copy and the reset.
    FPosted = false;
  }
  // From here on, orders may be priced and ShowLast displays a price.
  FHasLast = true;
  ShowValue();
  // PriceOrder and the cancel button take the symbol from this field, so it stays empty until the
  // first ticker arrives.
  txtSymbol->setText(QString::fromStdString(FSymbol));
  // The freshest last price the client holds (the last trade, when newer than the ticker's).
  ShowLast();
}

TqmtTradeBarQuote TFRAMETradeBar::Quote() {
  // Starts from the ticker's values; the tick is filled below.
  TqmtTradeBarQuote q{FLastPrice, FBid, FAsk, 0};
  // The freshest the client holds (the full book, the book stream, the last trade) over the ticker.
  if (TqmtTraderClient* c = GetTraderClient()) {
    const TqmtTraderClient::TQuote m = c->MarketQuote(FSymbol);
    // Each part is replaced only when the client has a positive value, so a missing bid keeps the
    // ticker's.
    if (m.Last > 0) q.Last = m.Last;
    if (m.Bid > 0) q.Bid = m.Bid;
    if (m.Ask > 0) q.Ask = m.Ask;
  }
  long double lLot;
  // Tick is 0 until the symbol's steps are known, and RoundToStep then leaves prices unrounded.
  GetSteps(q.Tick, lLot);
  return q;
}

long double TFRAMETradeBar::ContractSize() const {
  TqmtTraderSymbolRules r;
  TqmtTraderClient* c = GetTraderClient();
  // 0 means the symbol is not sized in contracts, which is how every caller tests it.
  return c && c->SymbolRules(FSymbol, r) ? r.ContractSize : 0;
}

std::string TFRAMETradeBar::QuoteAsset() const {
  if (TqmtTraderClient* c = GetTraderClient()) {
    TqmtTraderSymbolRules r;
    if (c->SymbolRules(FSymbol, r) && !r.QuoteAsset.empty()) return r.QuoteAsset;
  }
  // The symbol's quote, from its name: the exchange's usual quotes, longest first.
  for (const char* q : {"FDUSD", "USDT", "USDC", "BUSD", "TUSD", "BTC", "ETH", "BNB", "EUR", "TRY", "USD"}) {
    const std::string lQuote = q;
    if (FSymbol.size() > lQuote.size() && FSymbol.compare(FSymbol.size() - lQuote.size(), lQuote.size(), lQuote) == 0) return lQuote;
  }
  return std::string();
}

long double TFRAMETradeBar::Available(const std::string& aAsset) const {
  auto c = GetTraderDataBalance().GetTable().CloneCursor();
  // Unfiltered, so an asset hidden by the table's current filter is still found; an asset that is
  // not there counts as 0.
  c->SetFiltered(false);
  return c->FindKey(aAsset) ? c->FieldByName("WALLET_BALANCE").AsExtended() : 0;
}

// Reads the size text in one of three forms (percent, a value with its asset, or a plain number)
// and returns it in the base asset or in contracts. Any text it cannot read throws an exception
// with its reason.
long double TFRAMETradeBar::SizeOf(const std::string& aText, std::uint8_t aSide) const {
  std::string lText = aText;
  while (!lText.empty() && lText.back() == ' ') lText.pop_back();
  while (!lText.empty() && lText.front() == ' ') lText.erase(0, 1);
  if (lText.empty()) throw Exception("the size is empty");
  if (lText.back() == '%') {
    // A share of what the order would spend: the quote on a buy (and on futures, the margin), the
    // base asset on a spot sell.
    const long double lPercent = TradeBarTextToNumber(lText.substr(0, lText.size() - 1));
    // The negated test also refuses a percent that is not a number; 0 and anything above 100 are
    // refused.
    if (!(lPercent > 0 && lPercent <= 100)) throw Exception("a size in percent is above 0 and at most 100");
    const std::string lQuote = QuoteAsset();
    const bool lFutures = GetTraderClient() && GetTraderClient()->FuturesMarket();
    // A spot sell's share is of the base asset, the symbol without its quote suffix. Example: 2
    // BTC available at 25% sells 0.5.
    if (aSide == tbosSell && !lFutures) return Available(FSymbol.substr(0, FSymbol.size() - lQuote.size())) * lPercent / 100;
    if (!(FLastPrice > 0)) throw Exception("no price for " + FSymbol + " has come yet");
    if (const long double lContract = ContractSize(); lContract > 0) {
      // Coin-margined: the share of the coin's balance, in USD at the price, in contracts.
      TqmtTraderSymbolRules r;
      GetTraderClient()->SymbolRules(FSymbol, r);
      // Example: 0.5 BTC of margin, 10%, price 25000 and contracts of 100 gives 0.05 × 25000 / 100
      // = 12.5 contracts.
      return Available(r.MarginAsset) * lPercent / 100 * FLastPrice / lContract;
    }
    // Example: 1000 USDT available, 10%, last price 25000 gives 100 / 25000 = 0.004.
    return Available(lQuote) * lPercent / 100 / FLastPrice;
  }
  // The first character that is neither a digit nor a dot starts the asset. In "500 usdt" that is
  // the space, and the asset becomes "USDT" after trimming and upper-casing. "-1" gives the asset
  // "-1" and is refused.
  const auto lSpace = lText.find_first_not_of("0123456789.");
  if (lSpace != std::string::npos) {
    // A value in the quote asset: "500 USDT".
    std::string lAsset = lText.substr(lSpace);
    while (!lAsset.empty() && lAsset.front() == ' ') lAsset.erase(0, 1);
    for (char& ch : lAsset) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (lAsset != QuoteAsset())
      throw Exception("the size \"" + lText + "\" is neither a number, a value in " + (QuoteAsset().empty() ? "the quote" : QuoteAsset()) +
                      " nor a percentage");
    // Coin-margined: a value in USD is a number of contracts, whatever the price.
    if (const long double lContract = ContractSize(); lContract > 0) return TradeBarTextToNumber(lText.substr(0, lSpace)) / lContract;
    if (!(FLastPrice > 0)) throw Exception("no price for " + FSymbol + " has come yet");
    // Example: 500 USDT at 25000 gives 0.02.
    return TradeBarTextToNumber(lText.substr(0, lSpace)) / FLastPrice;
  }
  // A plain number keeps its sign here; DoTradeBarOrder refuses a size of 0 or below.
  return TradeBarTextToNumber(lText);
}

void TFRAMETradeBar::ShowValue() {
  long double lSize = 0;
  try {
    // Read as for a buy, so a percent is of the quote asset, and any reading error shows "?".
    lSize = SizeOf(txtSize->text().toStdString(), tbosBuy);
  } catch (const std::exception&) {
    lblValue->setText("?");
    return;
  }
  long double lTick, lLot;
  GetSteps(lTick, lLot);
  // Rounded down to the lot step, as an order would be. Example: 0.0375 with lot 0.01 shows "0.03
  // BTC = 750.00" at 25000.
  lSize = RoundDownToStep(lSize, lLot);
  if (const long double lContract = ContractSize(); lContract > 0) {
    // "2 contracts = 200 USD": each is worth its size, whatever the price.
    lblValue->setText(QString::fromStdString(TradeBarNumberText(lSize) + (lSize == 1 ? " contract" : " contracts") + " = " +
                                             TradeBarNumberText(lSize * lContract) + " " + QuoteAsset()));
    lblValue->setToolTip("The size in contracts and their value in " + QString::fromStdString(QuoteAsset()) + " (" +
                         QString::fromStdString(TradeBarNumberText(lContract)) + " each)");
    return;
  }
  const std::string lBase = FSymbol.substr(0, FSymbol.size() - QuoteAsset().size());
  QString lText = QString::fromStdString(TradeBarNumberText(lSize) + " " + lBase);
  // The value uses the ticker's last price and is omitted before one arrives.
  if (FLastPrice > 0) lText += QString::fromStdString(" = " + FormatFloat("0.00", lSize * FLastPrice));
  lblValue->setText(lText);
}

void TFRAMETradeBar::ShowSizePresets(const QPoint& aAt) {
  // Per symbol, kept with the bar's size: "0.01,0.1,500 USDT,25%".
  TqmtIniFile& s = GetTraderSettings();
  const std::string lSection = Section(objectName().toStdString());
  std::vector<std::string> lPresets;
  std::string lList = s.ReadString(lSection, "SizePresets", "");
  // Splits on commas. "a,,b" keeps an empty middle entry, and a trailing comma adds nothing.
  for (std::size_t lAt = 0; !lList.empty();) {
    lAt = lList.find(',');
    lPresets.push_back(lList.substr(0, lAt));
    lList = lAt == std::string::npos ? std::string() : lList.substr(lAt + 1);
  }
  QMenu m(this);
  for (const std::string& p : lPresets)
    connect(m.addAction(QString::fromStdString(p)), &QAction::triggered, this, [this, p] {
      txtSize->setText(QString::fromStdString(p));
      GetTraderSettings().WriteString(Section(objectName().toStdString()), "Size", p);
    });
  if (!lPresets.empty()) m.addSeparator();
  const std::string lNow = txtSize->text().trimmed().toStdString();
  QAction* lKeep = m.addAction("Keep \"" + QString::fromStdString(lNow) + "\" as a preset");
  // Enabled only for a non-empty size that is not already a preset and contains no comma, since a
  // comma would split it into two presets.
  lKeep->setEnabled(!lNow.empty() && lNow.find(',') == std::string::npos &&
                    std::find(lPresets.begin(), lPresets.end(), lNow) == lPresets.end());
  // Captures the list as it was read when the menu opened, so the kept size is appended to that
  // list.
  connect(lKeep, &QAction::triggered, this, [this, lPresets, lNow] {
    std::string lJoined;
    for (const std::string& p : lPresets) lJoined += p + ",";
    GetTraderSettings().WriteString(Section(objectName().toStdString()), "SizePresets", lJoined + lNow);
  });
  QAction* lClear = m.addAction("Forget the presets");
  lClear->setEnabled(!lPresets.empty());
  connect(lClear, &QAction::triggered, this,
          [this] { GetTraderSettings().WriteString(Section(objectName().toStdString()), "SizePresets", ""); });
  // Blocks until the menu closes. The chosen action runs inside this call, while the stack-held
  // menu still exists.
  m.exec(aAt);
}

void TFRAMETradeBar::SetStale(bool aStale, const QString& aSince) {
  // PriceOrder reads this flag to refuse prices that follow the market.
  FStale = aStale;
  FStaleSince = aSince;
  txtLast->setStyleSheet(aStale ? "QLineEdit { background: #d8d8d8; color: #707070; }" : "QLineEdit { background: #b8f0b0; }");
  txtLast->setToolTip(aStale ? "Not live: the last price came before " + aSince : QString());
}

void TFRAMETradeBar::OrderClick(QToolButton* aButton) {
  // A disabled or hidden button does nothing, however its click arrived.
  if (!aButton || !aButton->isEnabled() || !ToolAction(aButton->objectName().toStdString())->isVisible()) return;
  DoTradeBarOrder(FTradeBarOrders.GetOrder(aButton->property("tag").toInt() - 1));
}

void TFRAMETradeBar::GetSteps(long double& aPriceStep, long double& aLotStep) {
  // Both are 0 without a client or while the symbol's steps are unknown, and the round functions
  // then leave values as they are.
  aPriceStep = aLotStep = 0;
  TqmtTraderClient* c = GetTraderClient();
  if (!c) return;
  // The steps are read when the bar gets its symbol (on the command queue, never here).
  TqmtTraderSymbol* s = c->Broker().Symbols().GetSymbol(FSymbol);
  if (s) aPriceStep = s->PriceStep(), aLotStep = s->LotStep();
}

void TFRAMETradeBar::PlaceAtPrice(std::uint8_t aSide, bool aStop, long double aPrice, bool aConfirm) {
  // A definition of the moment, never stored: a fixed price is its margin.
  TqmtTradeBarOrder lOrder(Section("Ladder"));
  lOrder.OrderType = aStop ? tbotStop : tbotLimit;
  lOrder.Side = aSide;
  // Both prices are set to the fixed value; the type decides which one is used.
  lOrder.LimitPrice = lOrder.StopPrice = tbopValue;
  lOrder.LimitPriceMargin = lOrder.StopPriceMargin = aPrice;
  lOrder.Confirmation = aConfirm;
  // Tag 0: the order is followed but marks no button, and the loop below finds no match for this
  // local definition.
  FPressedTag = 0;
  DoTradeBarOrder(&lOrder);
}

void TFRAMETradeBar::DoTradeBarOrder(TqmtTradeBarOrder* aOrder) {
  if (!aOrder) return;
  const std::uint8_t lType = aOrder->OrderType;
  // A type outside Market to Stop Limit, such as None, is refused with a hint on how to define it.
  if (lType < tbotMarket || lType > tbotStopLimit) {
    ReportUIMessage("Order refused: the button has no order type (\"Edit Order\" defines it)");
    return;
  }
  auto lRefuse = [](const std::string& aWhy) { ReportUIMessage("Order refused: " + aWhy); };
  if (aOrder->Side != tbosBuy && aOrder->Side != tbosSell) return lRefuse("the order side is not set");
  // Refused until the first ticker, because relative prices and sizes in value or percent need
  // one.
  if (!FHasLast) return lRefuse("no price for " + FSymbol + " has come yet");
  long double lAsked = 0;
  try {
    lAsked = SizeOf(txtSize->text().toStdString(), aOrder->Side);
  } catch (const std::exception& e) {
    return lRefuse(e.what());
  }
  // The negated test also refuses a size that is not a number.
  if (!(lAsked > 0)) return lRefuse("the size must be a positive number");
  TPriced p;
  if (const std::string lWhy = PriceOrder(*aOrder, lAsked, p); !lWhy.empty()) return lRefuse(lWhy);
  if (aOrder->Confirmation) {
    // A definition copied for the dialog's life: the market moves, the button's definition does not.
    const TqmtTradeBarOrder lDefinition = *aOrder;
    TqmtOrderConfirmation lShown = p.Shown;
    std::string lWhy;
    const bool lFollows = p.Follows;
    // Takes p by reference. Each successful repricing updates both the dialog's figures and p, so
    // after Ok the order sent carries the prices computed at that moment.
    auto lReprice = [this, lDefinition, lAsked, &p](TqmtOrderConfirmation& aShown) {
      TPriced lNow;
      const std::string lProblem = PriceOrder(lDefinition, lAsked, lNow);
      if (lProblem.empty()) p = lNow, aShown = lNow.Shown;
      return lProblem;
    };
    // An order with fixed prices gets no repricing: the dialog shows its figures unchanged, and p
    // stays as first priced.
    if (!ConfirmOrder(lShown, lFollows ? std::function<std::string(TqmtOrderConfirmation&)>(lReprice) : nullptr, lWhy)) {
      // Cancel returns with no message; a refusal at Ok reports its reason.
      if (!lWhy.empty()) lRefuse(lWhy);
      return;
    }
  }
  // Sets the tag only when aOrder is one of the bar's definitions, so a ladder order keeps tag 0.
  for (int i = 0; i < FTradeBarOrders.Count(); ++i)
    if (FTradeBarOrders.GetOrder(i) == aOrder) FPressedTag = i + 1;
  const std::string& lSymbol = p.Symbol;
  switch (lType) {
    case tbotMarket:
      DoPlaceMarketOrder(aOrder->Side, lSymbol, p.Size);
      break;
    case tbotLimit:
      DoPlaceLimitOrder(aOrder->Side, lSymbol, p.Size, p.Limit);
      break;
    case tbotStop:
      DoPlaceStopOrder(aOrder->Side, lSymbol, p.Size, p.Stop);
      break;
    case tbotStopLimit:
      DoPlaceStopLimitOrder(aOrder->Side, lSymbol, p.Size, p.Stop, p.Limit);
      break;
  }
  const char* lText = TypeText(lType);
  std::string lSent = std::string("Order sent: ") + SideText(aOrder->Side) + " " + lText + " " + Number(p.Size) + " " + lSymbol;
  // A stop-limit whose limit is 0 goes as a plain stop, so no "at" price is added.
  if (lType == tbotLimit || (lType == tbotStopLimit && p.Limit != 0)) lSent += " at " + Number(p.Limit);
  if (lType == tbotStop || lType == tbotStopLimit) lSent += " stop " + Number(p.Stop);
  ReportUIMessage(lSent);
}

// Prices one order against a single quote snapshot and fills aOut with the size, prices, symbol
// and confirmation. It returns an empty string on success, or the reason it refuses.
std::string TFRAMETradeBar::PriceOrder(const TqmtTradeBarOrder& aOrder, long double aAsked, TPriced& aOut) {
  const std::uint8_t lType = aOrder.OrderType;
  const TqmtTradeBarQuote lQuote = Quote();
  // Bid and ask kinds need a positive quote. Last and fixed prices pass here; a missing last price
  // comes out as -1 and is refused below as not positive.
  auto lHeard = [&](std::uint8_t aKind) {
    return (aKind != tbopBid || lQuote.Bid > 0) && (aKind != tbopAsk || lQuote.Ask > 0);
  };
  // Only the prices this type sends: a kind left from another type says nothing.
  const bool lUsesLimit = lType == tbotLimit || lType == tbotStopLimit, lUsesStop = lType == tbotStop || lType == tbotStopLimit;
  for (const auto& [lUsed, lKind] : {std::pair{lUsesLimit, aOrder.LimitPrice}, std::pair{lUsesStop, aOrder.StopPrice}})
    if (lUsed && !lHeard(lKind)) return std::string("no ") + (lKind == tbopBid ? "bid" : "ask") + " for " + FSymbol + " has come yet";
  // Follows is true when any used price depends on the market. An order at fixed prices is still
  // sent while the market data is stale.
  aOut.Follows = (lUsesLimit && aOrder.LimitPrice != tbopValue) || (lUsesStop && aOrder.StopPrice != tbopValue);
  if (aOut.Follows) {
    // A price relative to the market is only as good as the market data it follows.
    TqmtTraderClient* c = GetTraderClient();
    const TqmtTraderFeedState lMarket = c ? c->MarketDataState() : TqmtTraderFeedState{};
    if (FStale || !lMarket.Live())
      return "its price follows the market's, which is not live (since " +
             (lMarket.Since.empty() ? FStaleSince.toStdString() : lMarket.Since) + (lMarket.Reason.empty() ? "" : ": " + lMarket.Reason) + ")";
  }
  const long double lPriceStep = lQuote.Tick;
  long double lUnused, lLotStep;
  GetSteps(lUnused, lLotStep);
  // Rounded down so the order never exceeds what was asked. Example: 0.004 with lot 0.01 rounds to
  // 0 and is refused with the lot step named.
  aOut.Size = RoundDownToStep(aAsked, lLotStep);
  if (!(aOut.Size > 0)) return "the size is below the symbol's lot step " + Number(lLotStep);
  aOut.Symbol = txtSymbol->text().toStdString();
  // Falls back to the bar's symbol when the field is still empty.
  if (aOut.Symbol.empty()) aOut.Symbol = FSymbol;
  aOut.Limit = aOut.Stop = 0;
  auto lPositive = [&](long double aPrice, const char* aWhat) {
    return aPrice > 0 ? std::string() : std::string("the ") + aWhat + " price " + Number(aPrice) + " is not positive (is its price kind set?)";
  };
  if (lUsesLimit) {
    aOut.Limit = aOrder.GetLimitPrice(lQuote);
    // A plain limit order needs a positive limit. A stop-limit's limit may be 0 and is checked
    // below.
    if (lType == tbotLimit)
      if (std::string w = lPositive(aOut.Limit, "limit"); !w.empty()) return w;
    aOut.Limit = RoundToStep(aOut.Limit, lPriceStep);
  }
  if (lUsesStop) {
    aOut.Stop = aOrder.GetStopPrice(lQuote);
    // Example: a stop kind left unselected (255) gives -1, and the message asks whether the price
    // kind is set.
    if (std::string w = lPositive(aOut.Stop, "stop"); !w.empty()) return w;
    aOut.Stop = RoundToStep(aOut.Stop, lPriceStep);
  }
  // A stop-limit whose limit is exactly 0 goes as a plain stop; a negative one is refused.
  if (lType == tbotStopLimit && aOut.Limit < 0) return lPositive(aOut.Limit, "limit");
  // The order as it will be sent, against the symbol's rules: what the exchange would refuse is
  // refused here in words, and the confirmation shows what leaves.
  using T = TqmtTraderOrderType;
  TqmtTraderOrderRequest r;
  r.Symbol = aOut.Symbol;
  r.Side = aOrder.Side == tbosSell ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
  // A stop-limit with a limit of 0 leaves as a plain stop, as DoPlaceStopLimitOrder also does.
  r.Type = lType == tbotMarket ? T::totMarket : lType == tbotLimit ? T::totLimit : lType == tbotStopLimit && aOut.Limit != 0 ? T::totStopLimit : T::totStop;
  r.Size = aOut.Size, r.Price = aOut.Limit, r.StopPrice = aOut.Stop;
  TqmtTraderSymbolRules lRules;
  if (TqmtTraderClient* c = GetTraderClient()) {
    const TqmtTraderPreTradeResult lChecked = c->CheckOrder(r);
    if (!lChecked.Allowed) return lChecked.Reason;
    // The client's checked request may differ from the one built. Size and prices are taken back
    // from it, so the confirmation and the order sent show the same figures.
    r = lChecked.Order;
    aOut.Size = r.Size;
    if (TraderOrderHasLimit(r.Type)) aOut.Limit = r.Price;
    if (TraderOrderHasTrigger(r.Type)) aOut.Stop = r.StopPrice;
    c->SymbolRules(aOut.Symbol, lRules);
  }
  // The value at the price it would fill near: its limit, else its stop, else the last price
  // (contracts: their size, whatever the price).
  const long double lValue = TraderOrderNotional(lRules, aOut.Size, aOut.Limit > 0 ? aOut.Limit : aOut.Stop > 0 ? aOut.Stop : lQuote.Last);
  aOut.Shown = ConfirmationOf(r, lValue, lRules.ContractSize > 0 ? "USD" : QuoteAsset());
  return std::string();
}

// ---- the definition dialog ---------------------------------------------------------------------------

TFRMTradeBarOrder::TFRMTradeBarOrder(QWidget* aParent) : QDialog(aParent) {
  setWindowTitle("Order");
  // Stays above other windows while a definition is being edited.
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  // Sized by its rows: the stop-limit page, its largest, is never squeezed.
  setMinimumWidth(330);
  setModal(true);
  auto* lOuter = new QVBoxLayout(this);
  auto* lGroup = new QGroupBox("Order", this);
  lOuter->addWidget(lGroup);
  auto* lForm = new QGridLayout(lGroup);
  lForm->setVerticalSpacing(3);
  txtDescription = new QLineEdit(lGroup);
  cboOrderType = new QComboBox(lGroup);
  // Each position in this list is a stored type number. ShowOrderTypePage and ListIndex/ListValue
  // depend on this order.
  cboOrderType->addItems({"None", "Market", "Limit", "Stop", "Stop Limit"});
  chkConfirmation = new QCheckBox("Confirmation", lGroup);
  cboOrderSide = new QComboBox(lGroup);
  cboOrderSide->addItems({"Buy", "Sell"});
  lForm->addWidget(new QLabel("Description", lGroup), 0, 0);
  lForm->addWidget(txtDescription, 0, 1);
  lForm->addWidget(new QLabel("Order Type", lGroup), 1, 0);
  lForm->addWidget(cboOrderType, 1, 1);
  lForm->addWidget(chkConfirmation, 2, 1);
  lForm->addWidget(new QLabel("Order Side", lGroup), 3, 0);
  lForm->addWidget(cboOrderSide, 3, 1);
  chkOwn = new QCheckBox("Only for this symbol", lGroup);
  chkOwn->setObjectName("chkOwn");
  chkOwn->setToolTip("Unchecked, the definition applies to every symbol that has none of its own");
  lForm->addWidget(chkOwn, 4, 1);
  pageOrderType = new QStackedWidget(lGroup);
  lForm->addWidget(pageOrderType, 5, 0, 1, 2);
  auto lPriceList = [](QWidget* p) {
    auto* c = new QComboBox(p);
    // Each position is a stored price kind, the number PriceOf reads.
    c->addItems({"Fixed Price", "<Last>", "<Bid>", "<Ask>"});
    // Starts blank. A kind the user never picks saves as 255, which PriceOf prices as -1, so
    // PriceOrder refuses it.
    c->setCurrentIndex(-1);
    return c;
  };
  auto lUnit = [](QWidget* p) {
    auto* c = new QComboBox(p);
    // Positions 0 to 2 are the stored units; a unit not in the list loads as amount.
    c->addItems({"amount", "ticks", "%"});
    return c;
  };
  auto lOperator = [](QWidget* p) {
    auto* c = new QComboBox(p);
    c->addItems({"+", "-"});
    return c;
  };
  auto lMargin = [](QWidget* p) {
    auto* e = new QLineEdit("0.00", p);
    e->setAlignment(Qt::AlignRight);
    return e;
  };
  auto lPage = [&](const char* aTitle, int aRows) {
    auto* w = new QWidget(pageOrderType);
    auto* g = new QGroupBox(aTitle, w);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(g);
    auto* grid = new QGridLayout(g);
    grid->setVerticalSpacing(2);
    (void)aRows;
    pageOrderType->addWidget(w);
    return std::pair{w, grid};
  };
  // The empty page for None and Market, which have no prices.
  tabOrderNone = new QWidget(pageOrderType);
  pageOrderType->addWidget(tabOrderNone);
  {
    auto [w, g] = lPage("Limit", 2);
    tabOrderLimit = w;
    cboLimitPrice = lPriceList(w), cboLimitMarginOperator = lOperator(w), txtLimitMarginValue = lMargin(w);
    g->addWidget(new QLabel("Price", w), 0, 0), g->addWidget(cboLimitPrice, 0, 1, 1, 2);
    g->addWidget(new QLabel("Margin", w), 1, 0), g->addWidget(cboLimitMarginOperator, 1, 1), g->addWidget(txtLimitMarginValue, 1, 2);
    cboLimitUnit = lUnit(w);
    g->addWidget(cboLimitUnit, 1, 3);
  }
  {
    auto [w, g] = lPage("Stop", 2);
    tabOrderStop = w;
    cboStopPrice = lPriceList(w), cboStopMarginOperator = lOperator(w), txtStopMarginValue = lMargin(w);
    g->addWidget(new QLabel("Price", w), 0, 0), g->addWidget(cboStopPrice, 0, 1, 1, 2);
    g->addWidget(new QLabel("Margin", w), 1, 0), g->addWidget(cboStopMarginOperator, 1, 1), g->addWidget(txtStopMarginValue, 1, 2);
    cboStopUnit = lUnit(w);
    g->addWidget(cboStopUnit, 1, 3);
  }
  {
    auto [w, g] = lPage("Stop Limit", 4);
    tabOrderStopLimit = w;
    cboStopLimitStopPrice = lPriceList(w), cboStopLimitStopPriceMarginOperator = lOperator(w);
    txtStopLimitStopPriceMarginValue = lMargin(w);
    cboStopLimitLimitPrice = lPriceList(w), cboStopLimitLimitPriceMarginOperator = lOperator(w);
    txtStopLimitLimitPriceMarginValue = lMargin(w);
    g->addWidget(new QLabel("Stop Price", w), 0, 0), g->addWidget(cboStopLimitStopPrice, 0, 1, 1, 3);
    g->addWidget(new QLabel("Stop Margin", w), 1, 0), g->addWidget(cboStopLimitStopPriceMarginOperator, 1, 1);
    g->addWidget(txtStopLimitStopPriceMarginValue, 1, 2);
    g->addWidget(new QLabel("Limit Price", w), 2, 0), g->addWidget(cboStopLimitLimitPrice, 2, 1, 1, 3);
    g->addWidget(new QLabel("Limit Margin", w), 3, 0), g->addWidget(cboStopLimitLimitPriceMarginOperator, 3, 1);
    g->addWidget(txtStopLimitLimitPriceMarginValue, 3, 2);
    cboStopLimitStopUnit = lUnit(w), cboStopLimitLimitUnit = lUnit(w);
    g->addWidget(cboStopLimitStopUnit, 1, 3), g->addWidget(cboStopLimitLimitUnit, 3, 3);
    g->setVerticalSpacing(4);
  }
  auto* lBottom = new QHBoxLayout();
  lBottom->addStretch(1);
  btnOk = new QPushButton("Ok", this);
  btnOk->setObjectName("btnOk");
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnOk->setDefault(true);
  lBottom->addWidget(btnOk);
  lBottom->addWidget(btnCancel);
  lOuter->addLayout(lBottom);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Switching the type switches the price page at once.
  connect(cboOrderType, &QComboBox::currentIndexChanged, this, [this] { ShowOrderTypePage(); });
  connect(cboOrderSide, &QComboBox::currentIndexChanged, this, [this] { ShowOrderTypePage(); });
  // Starts on the empty page, since the type list opens at None.
  ShowOrderTypePage();
}

void TFRMTradeBarOrder::ShowOrderTypePage() {
  // The list index is the type number; any other index, Market included, shows the empty page.
  switch (cboOrderType->currentIndex()) {
    case tbotLimit:
      pageOrderType->setCurrentWidget(tabOrderLimit);
      break;
    case tbotStop:
      pageOrderType->setCurrentWidget(tabOrderStop);
      break;
    case tbotStopLimit:
      pageOrderType->setCurrentWidget(tabOrderStopLimit);
      break;
    default:
      pageOrderType->setCurrentWidget(tabOrderNone);
  }
}

void TFRMTradeBarOrder::SetOrder(TqmtTradeBarOrder* aOrder, const std::string& aSymbol) {
  FOrder = aOrder;
  // The checkbox names the symbol the definition would belong to.
  chkOwn->setText(aSymbol.empty() ? QString("Only for this symbol") : QString::fromStdString("Only for " + aSymbol));
  if (FOrder) DoLoadOrder();
}

namespace {
// A stored value beyond the list, such as 255, shows as a blank choice.
int ListIndex(std::uint8_t aValue, const QComboBox* aList) { return aValue < aList->count() ? aValue : -1; }
// A blank choice saves as 255.
std::uint8_t ListValue(const QComboBox* aList) { return aList->currentIndex() < 0 ? 255 : static_cast<std::uint8_t>(aList->currentIndex()); }
// Margins show with two decimals unless they have more (0.126 shows as 0.126, not 0.13).
QString MarginText(long double aValue) {
  // Example: 0.126 formats as "0.13", which reads back as 0.13 and not 0.126, so the full "0.126"
  // is shown; 1.5 shows as "1.50".
  const std::string lMasked = FormatFloat("0.00", aValue);
  return QString::fromStdString(TraderStrToFloat(lMasked) == aValue ? lMasked : TradeBarNumberText(aValue));
}
}  // namespace

void TFRMTradeBarOrder::DoLoadOrder() {
  txtDescription->setText(QString::fromStdString(FOrder->Description));
  cboOrderType->setCurrentIndex(ListIndex(FOrder->OrderType, cboOrderType));
  // Called directly, because setting the index it already has emits no change signal.
  ShowOrderTypePage();
  cboOrderSide->setCurrentIndex(ListIndex(FOrder->Side, cboOrderSide));
  chkConfirmation->setChecked(FOrder->Confirmation);
  chkOwn->setChecked(FOrder->Own);
  auto lFill = [](QComboBox* aKind, QComboBox* aOperator, QLineEdit* aMargin, QComboBox* aUnit, std::uint8_t k, std::uint8_t o,
                  long double m, std::uint8_t u) {
    aKind->setCurrentIndex(ListIndex(k, aKind));
    aOperator->setCurrentIndex(ListIndex(o, aOperator));
    aMargin->setText(MarginText(m));
    // A unit out of range falls back to amount (0) instead of a blank choice.
    aUnit->setCurrentIndex(u < aUnit->count() ? u : 0);
  };
  const auto& o = *FOrder;
  // Only the page of the loaded type is filled; the other pages keep their defaults.
  if (o.OrderType == tbotLimit)
    lFill(cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue, cboLimitUnit, o.LimitPrice, o.LimitPriceOperator, o.LimitPriceMargin,
          o.LimitPriceUnit);
  if (o.OrderType == tbotStop)
    lFill(cboStopPrice, cboStopMarginOperator, txtStopMarginValue, cboStopUnit, o.StopPrice, o.StopPriceOperator, o.StopPriceMargin,
          o.StopPriceUnit);
  if (o.OrderType == tbotStopLimit) {
    lFill(cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue, cboStopLimitStopUnit,
          o.StopPrice, o.StopPriceOperator, o.StopPriceMargin, o.StopPriceUnit);
    lFill(cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator, txtStopLimitLimitPriceMarginValue, cboStopLimitLimitUnit,
          o.LimitPrice, o.LimitPriceOperator, o.LimitPriceMargin, o.LimitPriceUnit);
  }
}

void TFRMTradeBarOrder::DoSaveOrder() {
  if (!FOrder) return;
  // Every margin is read before anything changes: one that is no number leaves all as it was.
  auto lMarginOf = [](QLineEdit* e) { return TradeBarTextToNumber(e->text().trimmed().toStdString()); };
  for (QLineEdit* e : {txtLimitMarginValue, txtStopMarginValue, txtStopLimitStopPriceMarginValue, txtStopLimitLimitPriceMarginValue})
    if (e->isVisibleTo(this) || pageOrderType->currentWidget()->isAncestorOf(e)) lMarginOf(e);
  auto& o = *FOrder;
  o.Own = chkOwn->isChecked();
  o.Description = txtDescription->text().toStdString();
  o.OrderType = ListValue(cboOrderType);
  o.Side = ListValue(cboOrderSide);
  o.Confirmation = chkConfirmation->isChecked();
  auto lMargin = [](QLineEdit* e) { return TradeBarTextToNumber(e->text().trimmed().toStdString()); };
  // None and Market leave the stored price fields as they were.
  switch (cboOrderType->currentIndex()) {
    case tbotLimit:
      o.LimitPrice = ListValue(cboLimitPrice), o.LimitPriceOperator = ListValue(cboLimitMarginOperator);
      o.LimitPriceMargin = lMargin(txtLimitMarginValue), o.LimitPriceUnit = ListValue(cboLimitUnit);
      break;
    case tbotStop:
      o.StopPrice = ListValue(cboStopPrice), o.StopPriceOperator = ListValue(cboStopMarginOperator);
      o.StopPriceMargin = lMargin(txtStopMarginValue), o.StopPriceUnit = ListValue(cboStopUnit);
      break;
    case tbotStopLimit:
      o.StopPrice = ListValue(cboStopLimitStopPrice), o.StopPriceOperator = ListValue(cboStopLimitStopPriceMarginOperator);
      o.StopPriceMargin = lMargin(txtStopLimitStopPriceMarginValue), o.StopPriceUnit = ListValue(cboStopLimitStopUnit);
      o.LimitPrice = ListValue(cboStopLimitLimitPrice), o.LimitPriceOperator = ListValue(cboStopLimitLimitPriceMarginOperator);
      o.LimitPriceMargin = lMargin(txtStopLimitLimitPriceMarginValue), o.LimitPriceUnit = ListValue(cboStopLimitLimitUnit);
      break;
  }
}

void TFRMTradeBarOrder::done(int aResult) {
  if (aResult == QDialog::Accepted) {
    try {
      DoSaveOrder();
    } catch (const std::exception& e) {
      // Only acceptance saves, so Cancel or Escape never parses the margins.
      ReportUIException(e.what());  // a margin that is no number: the dialog stays open
      return;
    }
  }
  QDialog::done(aResult);
}

// ---- the Binance bar ---------------------------------------------------------------------------------

TFRAMETradeBarBinance::TFRAMETradeBarBinance(QWidget* aParent) : TFRAMETradeBar(aParent) {
  // The object name is part of the settings section where the size and presets are kept.
  setObjectName("FRAMETradeBarBinance");
  connect(btnCancelOpenOrders, &QToolButton::clicked, this, [this] {
    // A click on a disabled button is ignored.
    if (btnCancelOpenOrders->isEnabled()) UIAction([this] { btnCancelOpenOrdersClick(); });
  });
}

void TFRAMETradeBarBinance::btnCancelOpenOrdersClick() {
  // Uses the symbol shown, which is empty until the first ticker.
  const std::string lSymbol = txtSymbol->text().toStdString();
  // Tag 99 makes SubmitFor mark the cancel button in flight.
  FPressedTag = 99;
  SubmitFor([&] { return GetTraderClientBinance().SubmitCancelAll(lSymbol); });
  ReportUIMessage("Cancel sent: every open order of " + lSymbol);
}

void TFRAMETradeBarBinance::DoEditOrder(QToolButton* aButton) {
  // The definition is edited in place. DoSaveOrder changes it only when the dialog is accepted.
  TqmtTradeBarOrder* o = GetTradeBarOrders().GetOrder(aButton->property("tag").toInt() - 1);
  if (!o) return;
  TFRMTradeBarOrder d(window());
  d.SetOrder(o, Symbol());
  d.adjustSize();
  CentreOnScreen(&d);
  if (d.exec() != QDialog::Accepted) return;  // Cancel, Escape, the close box: as it was
  // Writes what the dialog saved into the definition; a Cancel never gets here and leaves the
  // object unchanged.
  o->SaveSettings();
  // A shared definition shows on every symbol's bar that has none of its own: each reads it again
  // when its symbol is set; this one at once.
  ShowCaption(aButton->property("tag").toInt() - 1);
}

namespace {
bool BinanceSide(std::uint8_t aSide, TqmtTraderOrderSide& aOut) {
  // A side other than buy or sell returns false, and Submit then sends nothing.
  if (aSide == tbosBuy) return aOut = TqmtTraderOrderSide::stosBuy, true;
  if (aSide == tbosSell) return aOut = TqmtTraderOrderSide::stosSell, true;
  return false;
}
}  // namespace

void TFRAMETradeBarBinance::DoPlaceMarketOrder(std::uint8_t aSide, const std::string& aSymbol, long double aSize) {
  Submit(aSide, TqmtTraderOrderType::totMarket, aSymbol, aSize, 0, 0);
}

void TFRAMETradeBarBinance::DoPlaceLimitOrder(std::uint8_t aSide, const std::string& aSymbol, long double aSize, long double aLimitPrice) {
  Submit(aSide, TqmtTraderOrderType::totLimit, aSymbol, aSize, aLimitPrice, 0);
}

void TFRAMETradeBarBinance::DoPlaceStopOrder(std::uint8_t aSide, const std::string& aSymbol, long double aSize, long double aStopPrice) {
  Submit(aSide, TqmtTraderOrderType::totStop, aSymbol, aSize, 0, aStopPrice);
}

void TFRAMETradeBarBinance::DoPlaceStopLimitOrder(std::uint8_t aSide, const std::string& aSymbol, long double aSize,
                                                  long double aStopPrice, long double aLimitPrice) {
  // A limit of exactly 0 goes as a plain stop.
  Submit(aSide, aLimitPrice == 0 ? TqmtTraderOrderType::totStop : TqmtTraderOrderType::totStopLimit, aSymbol, aSize, aLimitPrice,
         aStopPrice);
}

void TFRAMETradeBarBinance::Submit(std::uint8_t aSide, TqmtTraderOrderType aType, const std::string& aSymbol, long double aSize,
                                   long double aPrice, long double aStopPrice) {
  TqmtTraderOrderSide s;
  if (!BinanceSide(aSide, s)) return;
  TqmtTraderOrderRequest r;
  r.Side = s;
  r.Type = aType;
  r.Symbol = aSymbol;
  r.Size = aSize;
  r.Price = aPrice;
  r.StopPrice = aStopPrice;
  SubmitFor([&] { return GetTraderClientBinance().SubmitOrder(r); });
}
