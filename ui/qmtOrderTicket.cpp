/*
 * Builds an order from a trading page's fields and places it. The trade bar supplies the size
 * parsing, the lot and tick steps, the quote and the symbol. ShowFields enables only the fields
 * the chosen type uses. ShowValue shows the order's worth next to the size. Place is the single
 * way out: it either sends spot "OCO (what is held)" to PlaceOco, or builds the request with
 * BuildRequest and then checks it with the client's CheckOrder. After that it asks for
 * confirmation when "Confirm" is on, and it submits the order either plain or with a
 * take-profit/stop-loss bracket. Every refusal and every sent order is reported with
 * ReportUIMessage.
 */
#include "qmtOrderTicket.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>

#include "qmtTradeBar.h"
#include "qmtTraderClient_Binance.h"
#include "qmtDataTable.h"
#include "qmtTraderHelpers.h"
#include "qmtUIApplication.h"

namespace {

using T = TqmtTraderOrderType;

// The type list's entries, in order; the trailing stop only on futures.
const T kTypes[] = {T::totMarket, T::totLimit, T::totStop, T::totStopLimit, T::totTakeProfit, T::totTakeProfitLimit, T::totTrailingStop};
// The names run parallel to kTypes. Spot lists the first six and futures all seven; on spot the
// seventh slot holds the OCO entry instead.
const char* kTypeNames[] = {"Market", "Limit", "Stop", "Stop Limit", "Take Profit", "Take Profit Limit", "Trailing Stop"};

}  // namespace

TFRAMEOrderTicket::TFRAMEOrderTicket(TFRAMETradeBar& aBar, bool aFutures, QWidget* aParent)
    : TFRAMEBase(aParent), FBar(aBar), FFutures(aFutures) {
  setObjectName("FRAMEOrderTicket");
  auto* g = new QGridLayout(this);
  g->setContentsMargins(6, 4, 6, 4);
  g->setVerticalSpacing(3);
  // Adds a label whose buddy is the given field, so the label's shortcut focuses that field.
  auto lLabel = [&](const char* aText, QWidget* aBuddy, int aRow, int aColumn) {
    auto* l = new QLabel(aText, this);
    l->setBuddy(aBuddy);
    g->addWidget(l, aRow, aColumn);
  };
  // The pick buttons get only tab focus, so a mouse click leaves the focus in the field being
  // typed into.
  auto lPick = [this](const char* aText, const char* aTip) {
    auto* b = new QToolButton(this);
    b->setText(aText);
    b->setToolTip(aTip);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
  };
  cboSide = new QComboBox(this);
  cboSide->addItems({"Buy", "Sell"});
  cboType = new QComboBox(this);
  for (int i = 0; i < (FFutures ? 7 : 6); ++i) cboType->addItem(kTypeNames[i]);
  if (!FFutures) {
    cboType->addItem("OCO (what is held)");
    // Index 6 is the OCO entry on spot only. Oco() tests for this same index, so the two have to
    // stay in step.
    cboType->setItemData(6, "A take-profit and a stop-loss for a size already held, as one OCO list the exchange keeps: "
                            "the first to fill ends the other", Qt::ToolTipRole);
  }
  // The ticket starts on Limit, which is index 1 in kTypes.
  cboType->setCurrentIndex(1);
  txtPrice = new QLineEdit(this);
  txtTrigger = new QLineEdit(this);
  txtSize = new QLineEdit(this);
  txtSize->setToolTip("0.5 (the base asset), 500 USDT (a value in the quote asset) or 10% (of the available balance)");
  txtCallback = new QLineEdit(this);
  txtCallback->setToolTip("The trailing stop's distance from the best price since activation, in percent");
  txtTakeProfit = new QLineEdit(this);
  txtTakeProfit->setObjectName("txtTakeProfit");
  txtTakeProfit->setToolTip("Placed once the order fills: a take-profit market order, reduce-only, at this trigger");
  txtStopLoss = new QLineEdit(this);
  txtStopLoss->setObjectName("txtStopLoss");
  txtStopLoss->setToolTip("Placed once the order fills: a stop market order, reduce-only, at this trigger; the first to trigger cancels the other");
  for (QLineEdit* e : {txtPrice, txtTrigger, txtSize, txtCallback, txtTakeProfit, txtStopLoss}) e->setAlignment(Qt::AlignRight);
  btnPriceLast = lPick("L", "The last price");
  btnPriceBid = lPick("B", "The bid");
  btnPriceAsk = lPick("A", "The ask");
  btnTriggerLast = lPick("L", "The last price");
  btnTriggerBid = lPick("B", "The bid");
  btnTriggerAsk = lPick("A", "The ask");
  cboTimeInForce = new QComboBox(this);
  cboTimeInForce->addItems({"GTC", "IOC", "FOK"});
  chkPostOnly = new QCheckBox("Post-only", this);
  chkReduceOnly = new QCheckBox("Reduce-only", this);
  // Reduce-only only matters on futures, and BuildRequest ignores the box on spot anyway.
  chkReduceOnly->setVisible(FFutures);
  chkConfirm = new QCheckBox("Confirm", this);
  chkConfirm->setChecked(true);
  lblValue = new QLabel(this);
  btnPlace = new QPushButton("Place", this);
  btnPlace->setObjectName("btnPlace");
  lLabel("Side", cboSide, 0, 0), g->addWidget(cboSide, 0, 1);
  lLabel("Type", cboType, 0, 2), g->addWidget(cboType, 0, 3, 1, 2);
  lLabel("Price", txtPrice, 1, 0), g->addWidget(txtPrice, 1, 1);
  auto* lPrices = new QHBoxLayout();
  for (QToolButton* b : {btnPriceLast, btnPriceBid, btnPriceAsk}) lPrices->addWidget(b);
  g->addLayout(lPrices, 1, 2);
  lLabel("Trigger", txtTrigger, 1, 3), g->addWidget(txtTrigger, 1, 4);
  auto* lTriggers = new QHBoxLayout();
  for (QToolButton* b : {btnTriggerLast, btnTriggerBid, btnTriggerAsk}) lTriggers->addWidget(b);
  g->addLayout(lTriggers, 1, 5);
  lLabel("Size", txtSize, 2, 0), g->addWidget(txtSize, 2, 1), g->addWidget(lblValue, 2, 2);
  lLabel("Callback %", txtCallback, 2, 3), g->addWidget(txtCallback, 2, 4);
  lLabel("Time in force", cboTimeInForce, 3, 0), g->addWidget(cboTimeInForce, 3, 1);
  auto* lFlags = new QHBoxLayout();
  for (QWidget* w : std::initializer_list<QWidget*>{chkPostOnly, chkReduceOnly, chkConfirm}) lFlags->addWidget(w);
  g->addLayout(lFlags, 3, 2, 1, 3);
  g->addWidget(btnPlace, 3, 5);
  // Futures: kept by this program (placed as each part fills, across restarts). Spot: sent with a
  // limit order as one order list that the exchange itself keeps.
  lLabel("Take profit", txtTakeProfit, 4, 0), g->addWidget(txtTakeProfit, 4, 1);
  lLabel("Stop loss", txtStopLoss, 4, 3), g->addWidget(txtStopLoss, 4, 4);
  // On spot the same two fields take a different meaning, so their tooltips are replaced.
  if (!FFutures) {
    txtTakeProfit->setToolTip("Sent with the limit order as one order list the exchange keeps: a take-profit resting at this price "
                              "once the order fills");
    txtStopLoss->setToolTip("Sent with the limit order as one order list the exchange keeps: a stop-loss (market once triggered) at "
                            "this trigger once the order fills; the first to fill ends the other");
  }
  g->setRowStretch(5, 1);
  g->setColumnStretch(6, 1);
  // The tab order follows the reading order of the grid rather than the order the widgets were
  // created in.
  setTabOrder(cboSide, cboType);
  setTabOrder(cboType, txtPrice);
  setTabOrder(txtPrice, txtTrigger);
  setTabOrder(txtTrigger, txtSize);
  setTabOrder(txtSize, txtCallback);
  setTabOrder(txtCallback, txtTakeProfit);
  setTabOrder(txtTakeProfit, txtStopLoss);
  setTabOrder(txtStopLoss, cboTimeInForce);
  setTabOrder(cboTimeInForce, chkPostOnly);
  setTabOrder(chkPostOnly, chkReduceOnly);
  setTabOrder(chkReduceOnly, chkConfirm);
  setTabOrder(chkConfirm, btnPlace);
  // Post-only disables the time in force, so toggling it has to redraw the enabled fields as well.
  connect(cboType, &QComboBox::currentIndexChanged, this, [this] { ShowFields(); });
  connect(chkPostOnly, &QCheckBox::toggled, this, [this] { ShowFields(); });
  connect(btnPriceLast, &QToolButton::clicked, this, [this] { Pick(txtPrice, 0); });
  connect(btnPriceBid, &QToolButton::clicked, this, [this] { Pick(txtPrice, 1); });
  connect(btnPriceAsk, &QToolButton::clicked, this, [this] { Pick(txtPrice, 2); });
  connect(btnTriggerLast, &QToolButton::clicked, this, [this] { Pick(txtTrigger, 0); });
  connect(btnTriggerBid, &QToolButton::clicked, this, [this] { Pick(txtTrigger, 1); });
  connect(btnTriggerAsk, &QToolButton::clicked, this, [this] { Pick(txtTrigger, 2); });
  // Both the button and Enter in any field go through UIAction to Place.
  connect(btnPlace, &QPushButton::clicked, this, [this] { UIAction([this] { Place(); }); });
  for (QLineEdit* e : {txtPrice, txtTrigger, txtSize, txtCallback, txtTakeProfit, txtStopLoss})
    connect(e, &QLineEdit::returnPressed, this, [this] { UIAction([this] { Place(); }); });
  // The value follows every edit of what sets it: size, side, type, price and trigger.
  for (QLineEdit* e : {txtSize, txtPrice, txtTrigger}) connect(e, &QLineEdit::textChanged, this, [this] { ShowValue(); });
  connect(cboType, &QComboBox::currentIndexChanged, this, [this] { ShowValue(); });
  connect(cboSide, &QComboBox::currentIndexChanged, this, [this] { ShowValue(); });
  // The size is copied once from the trade bar. Later edits in either place stay separate.
  txtSize->setText(FBar.txtSize->text());  // the bar's size to start with
  // Called once here so the starting Limit type disables the fields it does not use, before any
  // change of type.
  ShowFields();
}

// Computes the text of lblValue. If the size cannot be read, the label shows "?", and it is left
// empty when the size field itself is empty.
void TFRAMEOrderTicket::ShowValue() {
  try {
    const long double lSize = FBar.SizeOf(txtSize->text().toStdString(), static_cast<std::uint8_t>(cboSide->currentIndex()));
    // Contracts are worth their size whatever the price; other sizes their amount at the order's
    // own price: its limit, else its trigger, else (a market order) the last price.
    const long double lContract = FBar.ContractSize();
    long double lPrice = 0;
    // A disabled, empty or unparseable field counts as 0, so the price falls through to the next
    // source.
    auto lTyped = [](QLineEdit* e) {
      try {
        return e->isEnabled() && !e->text().trimmed().isEmpty() ? TradeBarTextToNumber(e->text().trimmed().toStdString()) : 0.0L;
      } catch (const std::exception&) {
        return 0.0L;
      }
    };
    lPrice = lTyped(txtPrice);
    // The price is taken from the first positive one in this order: the limit price, then the
    // trigger, then the bar's last price.
    if (!(lPrice > 0)) lPrice = lTyped(txtTrigger);
    if (!(lPrice > 0)) lPrice = FBar.LastPrice();
    // With no contract size and no price at all, the value cannot be known and the label is
    // cleared.
    const bool lKnown = lContract > 0 || lPrice > 0;
    // For example, size 0.5 at price 2500 gives "= 1250.00" in the quote asset. Ten contracts of
    // size 100 give 1000 USD whatever the price.
    const long double lValue = lContract > 0 ? RoundDownToStep(lSize, FBar.LotStepNow()) * lContract : lSize * lPrice;
    lblValue->setText(lKnown ? QString::fromStdString("= " + FormatFloat("0.00", lValue) + " " + (lContract > 0 ? "USD" : FBar.QuoteAsset()))
                             : QString());
  } catch (const std::exception&) {
    lblValue->setText(txtSize->text().trimmed().isEmpty() ? QString() : "?");
  }
}

// Maps the combo index to an order type. An index outside 0..6 falls back to market.
TqmtTraderOrderType TFRAMEOrderTicket::Type() const {
  const int i = cboType->currentIndex();
  // OCO is sent as limit legs, so its type reads as Limit. This makes ShowFields treat it as a
  // limit-type order, which lets the take-profit and stop-loss fields through.
  if (Oco()) return T::totLimit;
  return i >= 0 && i < 7 ? kTypes[i] : T::totMarket;
}

// True only on spot with the seventh entry selected.
bool TFRAMEOrderTicket::Oco() const { return !FFutures && cboType->currentIndex() == 6; }

// Sends a take-profit and stop-loss pair for a size already held, as one list. This needs the
// Binance client, so any other client, or none, is refused as not signed in.
void TFRAMEOrderTicket::PlaceOco() {
  auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient());
  if (!c) return ReportUIMessage("Order refused: not signed in");
  long double lSize = 0, lTakeProfit = 0, lStopLoss = 0;
  try {
    // The size is parsed the way the bar parses it and rounded with RoundDownToStep to the current
    // lot step. The two prices are rounded to the quote's tick, and an empty price field becomes
    // 0.
    lSize = RoundDownToStep(FBar.SizeOf(txtSize->text().toStdString(), static_cast<std::uint8_t>(cboSide->currentIndex())),
                            FBar.LotStepNow());
    const std::string lTp = txtTakeProfit->text().trimmed().toStdString(), lSl = txtStopLoss->text().trimmed().toStdString();
    lTakeProfit = lTp.empty() ? 0 : RoundToStep(TradeBarTextToNumber(lTp), FBar.Quote().Tick);
    lStopLoss = lSl.empty() ? 0 : RoundToStep(TradeBarTextToNumber(lSl), FBar.Quote().Tick);
  } catch (const std::exception& e) {
    return ReportUIMessage(std::string("Order refused: ") + e.what());
  }
  // A size that comes out as 0 after rounding is refused here, before anything is sent.
  if (!(lSize > 0)) return ReportUIMessage("Order refused: the size must be a positive number");
  const auto lSide = cboSide->currentIndex() == 1 ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
  std::string lWhy;
  // SubmitProtection decides which of the two legs are valid, and its reason is shown word for
  // word.
  if (!c->SubmitProtection(FBar.Symbol(), lSide, lSize, lTakeProfit, lStopLoss, lWhy)) return ReportUIMessage("Order refused: " + lWhy);
  ReportUIMessage("Order sent: " + TraderSideText(lSide) + " OCO " + TradeBarNumberText(lSize) + " " + FBar.Symbol() + ": take-profit " +
                  TradeBarNumberText(lTakeProfit) + ", stop-loss " + TradeBarNumberText(lStopLoss));
  // The legs have been used, so they are cleared to keep them from riding along with the next
  // order.
  ClearAttached();
}

// Enables each field only when the current type uses it.
void TFRAMEOrderTicket::ShowFields() {
  const T t = Type();
  // OCO reads as a limit type but has no limit price of its own, so the price field stays disabled
  // for it.
  const bool lLimit = TraderOrderHasLimit(t) && !Oco(), lTrigger = TraderOrderHasTrigger(t);
  txtPrice->setEnabled(lLimit);
  for (QToolButton* b : {btnPriceLast, btnPriceBid, btnPriceAsk}) b->setEnabled(lLimit);
  txtTrigger->setEnabled(lTrigger);
  for (QToolButton* b : {btnTriggerLast, btnTriggerBid, btnTriggerAsk}) b->setEnabled(lTrigger);
  txtTrigger->setPlaceholderText(t == T::totTrailingStop ? "activation (optional)" : QString());
  txtCallback->setEnabled(t == T::totTrailingStop);
  // Time in force only applies to a limit price. Post-only disables it because BuildRequest then
  // leaves it unset.
  cboTimeInForce->setEnabled(lLimit && !chkPostOnly->isChecked());
  // Spot lists start from a limit order, on symbols that take them.
  bool lLists = FFutures;
  if (!FFutures && t == T::totLimit) {
    TqmtTraderSymbolRules lRules;
    const TqmtTraderClient* c = GetTraderClient();
    // On spot, a limit or OCO order gets the legs when the symbol allows OCO or OTO lists
    // respectively. They are also allowed when there is no client or the rules cannot be read.
    lLists = !c || !c->SymbolRules(FBar.Symbol(), lRules) || (Oco() ? lRules.OcoAllowed : lRules.OtoAllowed);
  }
  // Post-only is offered for a plain limit order only.
  chkPostOnly->setEnabled(t == T::totLimit && !Oco());
  for (QLineEdit* e : {txtTakeProfit, txtStopLoss}) {
    e->setEnabled(lLists);
    // A disabled leg field says why it is disabled: the symbol allows no lists, or the type is not
    // a limit order.
    e->setPlaceholderText(lLists ? QString() : QString(t == T::totLimit ? "no order lists here" : "limit orders only"));
  }
}

// Fills a field from the bar's quote: 0 is the last price, 1 the bid and 2 the ask.
void TFRAMEOrderTicket::Pick(QLineEdit* aField, int aWhich) {
  const TqmtTradeBarQuote q = FBar.Quote();
  const long double lPrice = aWhich == 1 ? q.Bid : aWhich == 2 ? q.Ask : q.Last;
  // A price that has not arrived yet reads as 0 or less. It is reported instead of being written
  // into the field.
  if (!(lPrice > 0)) {
    ReportUIMessage(std::string("No ") + (aWhich == 1 ? "bid" : aWhich == 2 ? "ask" : "price") + " for " + FBar.Symbol() + " has come yet");
    return;
  }
  aField->setText(QString::fromStdString(TradeBarNumberText(lPrice)));
  // The focus moves to the field so that Enter places the order straight away.
  aField->setFocus();
}

// Fills the request from the fields in a fixed order, and the first failure ends it with its
// reason.
bool TFRAMEOrderTicket::BuildRequest(TqmtTraderOrderRequest& r, std::string& aWhy) {
  const T t = Type();
  const TqmtTradeBarQuote q = FBar.Quote();
  // An empty field reads as 0. Text that will not parse fails with a reason that quotes the text.
  auto lNumber = [&](QLineEdit* e, const char* aWhat, long double& aOut) {
    const std::string lText = e->text().trimmed().toStdString();
    try {
      aOut = lText.empty() ? 0 : TradeBarTextToNumber(lText);
    } catch (const std::exception&) {
      aWhy = std::string("the ") + aWhat + " \"" + lText + "\" is not a number";
      return false;
    }
    return true;
  };
  // The request is reset first, so nothing from an earlier call is left in it.
  r = TqmtTraderOrderRequest();
  r.Symbol = FBar.Symbol();
  r.Side = cboSide->currentIndex() == 1 ? TqmtTraderOrderSide::stosSell : TqmtTraderOrderSide::stosBuy;
  r.Type = t;
  // The comma expressions set the reason and return false in one statement.
  if (r.Symbol.empty()) return aWhy = "the page has no symbol", false;
  long double lSize = 0;
  try {
    lSize = FBar.SizeOf(txtSize->text().toStdString(), static_cast<std::uint8_t>(cboSide->currentIndex()));
  } catch (const std::exception& e) {
    return aWhy = e.what(), false;
  }
  if (!(lSize > 0)) return aWhy = "the size must be a positive number", false;
  // Rounding to the lot step can turn a positive size into 0. For example, 0.0004 with a step of
  // 0.001 is refused on the next line.
  r.Size = RoundDownToStep(lSize, FBar.LotStepNow());
  if (!(r.Size > 0)) return aWhy = "the size is below the symbol's lot step " + TradeBarNumberText(FBar.LotStepNow()), false;
  if (TraderOrderHasLimit(t)) {
    if (!lNumber(txtPrice, "price", r.Price)) return false;
    if (!(r.Price > 0)) return aWhy = "the limit price must be a positive number", false;
    // The limit price is rounded to the quote's tick only after it has been checked as positive.
    r.Price = RoundToStep(r.Price, q.Tick);
  }
  if (TraderOrderHasTrigger(t)) {
    if (!lNumber(txtTrigger, "trigger", r.StopPrice)) return false;
    // A trailing stop without an activation price starts at once.
    if (!(r.StopPrice > 0) && (t != T::totTrailingStop || r.StopPrice < 0)) return aWhy = "the trigger price must be a positive number", false;
    // A trailing stop left at 0 stays 0 after rounding, which means no activation price.
    r.StopPrice = RoundToStep(r.StopPrice, q.Tick);
  }
  if (t == T::totTrailingStop) {
    if (!lNumber(txtCallback, "callback rate", r.CallbackRate)) return false;
    // The callback rate is in percent, and only trailing stops use it.
    if (!(r.CallbackRate > 0)) return aWhy = "a trailing stop needs its callback rate in percent", false;
  }
  // Post-only is only set for a plain limit order. A post-only order gets no time in force.
  r.PostOnly = t == T::totLimit && chkPostOnly->isChecked();
  if (TraderOrderHasLimit(t) && !r.PostOnly) r.TimeInForce = cboTimeInForce->currentText().toStdString();
  // The reduce-only box only takes effect on futures.
  r.ReduceOnly = FFutures && chkReduceOnly->isChecked();
  return true;
}

void TFRAMEOrderTicket::ClearAttached() {
  // What belonged to the order just placed never rides along with the next one.
  for (QLineEdit* e : {txtTakeProfit, txtStopLoss, txtCallback}) e->clear();
}

// Builds and checks the order, shows it for confirmation when asked, and sends it. Nothing is sent
// after any refusal along the way.
void TFRAMEOrderTicket::Place() {
  // The OCO entry takes a path of its own, because it places no entry order.
  if (Oco()) return PlaceOco();
  TqmtTraderOrderRequest r;
  std::string lWhy;
  if (!BuildRequest(r, lWhy)) {
    ReportUIMessage("Order refused: " + lWhy);
    return;
  }
  TqmtTraderClient* c = GetTraderClient();
  if (!c) {
    ReportUIMessage("Order refused: not signed in");
    return;
  }
  long double lTakeProfit = 0, lStopLoss = 0;
  // The legs are read only when ShowFields left them enabled. Otherwise both stay 0 and the order
  // goes out plain.
  if (txtTakeProfit->isEnabled()) {
    try {
      const std::string lTp = txtTakeProfit->text().trimmed().toStdString(), lSl = txtStopLoss->text().trimmed().toStdString();
      lTakeProfit = lTp.empty() ? 0 : RoundToStep(TradeBarTextToNumber(lTp), FBar.Quote().Tick);
      lStopLoss = lSl.empty() ? 0 : RoundToStep(TradeBarTextToNumber(lSl), FBar.Quote().Tick);
    } catch (const std::exception&) {
      ReportUIMessage("Order refused: the take-profit and stop-loss are prices (or empty)");
      return;
    }
  }
  // BracketProblem is given the legs even when both are 0, and an empty result means they fit the
  // request.
  if (const std::string lProblem = TqmtTraderClient_Binance::BracketProblem(r, lTakeProfit, lStopLoss); !lProblem.empty()) {
    ReportUIMessage("Order refused: " + lProblem);
    return;
  }
  // The order as it will be sent, against the symbol's rules (refused here in words); its value at
  // its own price (contracts: their size).
  const TqmtTraderPreTradeResult lChecked = c->CheckOrder(r);
  // CheckOrder may refuse the order against the symbol's rules. When it allows it, the checked
  // order replaces the built one.
  if (!lChecked.Allowed) {
    ReportUIMessage("Order refused: " + lChecked.Reason);
    return;
  }
  r = lChecked.Order;
  TqmtTraderSymbolRules lRules;
  c->SymbolRules(r.Symbol, lRules);
  // The value is worked out at the order's limit price, else its trigger, else the last price. A
  // contract symbol is shown in USD.
  const long double lValue = TraderOrderNotional(lRules, r.Size, r.Price > 0 ? r.Price : r.StopPrice > 0 ? r.StopPrice : FBar.LastPrice());
  if (chkConfirm->isChecked()) {
    // Everything that leaves: the exchange's type and time in force, reduce-only, the bracket, the callback.
    TqmtOrderConfirmation lShown = ConfirmationOf(r, lValue, lRules.ContractSize > 0 ? "USD" : FBar.QuoteAsset());
    // The legs are shown in the confirmation too, because they leave together with the order.
    lShown.TakeProfit = lTakeProfit, lShown.StopLoss = lStopLoss;
    // Spot: the legs leave with the order, as one list the exchange keeps.
    if (!FFutures && (lTakeProfit > 0 || lStopLoss > 0))
      lShown.Type += lTakeProfit > 0 && lStopLoss > 0 ? " + OCO (OTOCO list)" : " + one leg (OTO list)";
    std::string lNotUsed;
    // If the user declines, nothing is sent and nothing is reported.
    if (!ConfirmOrder(lShown, nullptr, lNotUsed)) return;
  }
  // With either leg set, the order goes as a bracket through the Binance client. The default
  // reason covers any other client.
  if (lTakeProfit > 0 || lStopLoss > 0) {
    auto* b = dynamic_cast<TqmtTraderClient_Binance*>(c);
    lWhy = "not signed in";
    if (!b || !b->SubmitBracketOrder(r, lTakeProfit, lStopLoss, lWhy)) {
      ReportUIMessage("Order refused: " + lWhy);
      return;
    }
    std::string lText = "Order sent: " + r.Text();
    if (lTakeProfit > 0) lText += ", take-profit " + TradeBarNumberText(lTakeProfit);
    if (lStopLoss > 0) lText += ", stop-loss " + TradeBarNumberText(lStopLoss);
    // On futures the legs follow once the entry fills. On spot they leave as one order list.
    ReportUIMessage(lText + (FFutures ? " once it fills" : ", one order list"));
    ClearAttached();
    return;
  }
  // A plain order goes through SubmitOrder, which returns no result here, so the message only says
  // the order was sent.
  c->SubmitOrder(r);
  ReportUIMessage("Order sent: " + r.Text());
  ClearAttached();
}
