/*
 * Shows the alert book in a table and turns the tool bar's actions into changes of the book. Each
 * change goes through Store, which writes the settings section, holds streams for symbols still
 * armed and rebuilds the rows. Start must run first: it loads the book from the market's section
 * and sends ticker prices into the book on the stream thread. The constructor routes each firing
 * back to the UI thread, where it becomes a notice and a Store. TFRMAlertEdit reads its fields
 * into an alert and closes only when that alert has no problem and its symbol is listed.
 */
#include "qmtAlertsPage.h"

#include <QDateTime>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <set>

#include "qmtNotifications.h"
#include "qmtSystem.h"
#include "qmtTraderBroker.h"
#include "qmtTraderData_Symbols.h"
#include "qmtTraderHelpers.h"
#include "qmtTraderSettings.h"
#include "qmtUIApplication.h"

namespace {

QString Q(const std::string& aText) { return QString::fromStdString(aText); }

// The market's symbols as the symbols table lists them.
QStringList ListedSymbols() {
  QStringList lSymbols;
  auto c = GetTraderDataSymbols().CDSSymbols().CloneCursor();
  // If there is no SYMBOL column, the list is empty. Rows shorter than the column index are
  // skipped.
  const int lField = c->FindFieldIndex("SYMBOL");
  if (lField < 0) return lSymbols;
  for (const TqmtRowRef& r : c->Rows())
    if (static_cast<std::size_t>(lField) < r.Values->size()) lSymbols << Q(TqmtField::ValueToText((*r.Values)[static_cast<std::size_t>(lField)]));
  return lSymbols;
}

}  // namespace

// ---- the page ------------------------------------------------------------------------------------

TFRAMEAlerts::TFRAMEAlerts(TqmtNotifications& aNotices, QWidget* aParent) : TFRAMEBase(aParent), FNotices(aNotices) {
  setObjectName("FRAMEAlerts");
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->setSpacing(0);
  alertsBar = new QToolBar(this);
  alertsBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnNew = alertsBar->addAction("New");
  btnEdit = alertsBar->addAction("Edit");
  btnSwitch = alertsBar->addAction("On/Off");
  btnRearm = alertsBar->addAction("Re-arm");
  btnDelete = alertsBar->addAction("Delete");
  btnSwitch->setToolTip("Switch the selected alerts off, or on again");
  btnRearm->setToolTip("Arm the selected fired alerts again");
  // These five columns follow the order of lTexts in Refresh, which colours column 2 as the state.
  grid = new QTableWidget(0, 5, this);
  grid->setObjectName("gridAlerts");
  grid->setHorizontalHeaderLabels({"Symbol", "Condition", "State", "Fired", "Price"});
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid->verticalHeader()->hide();
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setColumnWidth(0, 110);
  grid->setColumnWidth(1, 220);
  grid->setColumnWidth(2, 70);
  grid->setColumnWidth(3, 150);
  lLayout->addWidget(alertsBar);
  lLayout->addWidget(grid, 1);
  connect(btnNew, &QAction::triggered, this, [this] { UIAction([this] { AskNewAlert(""); }); });
  connect(btnEdit, &QAction::triggered, this, [this] { UIAction([this] { EditSelected(); }); });
  connect(btnSwitch, &QAction::triggered, this, [this] { UIAction([this] { SwitchSelected(); }); });
  connect(btnRearm, &QAction::triggered, this, [this] { UIAction([this] { RearmSelected(); }); });
  connect(btnDelete, &QAction::triggered, this, [this] { UIAction([this] { DeleteSelected(); }); });
  connect(grid, &QTableWidget::cellDoubleClicked, this, [this](int aRow, int) {
    // Selecting the row first gives EditSelected the single id it needs.
    grid->selectRow(aRow);
    UIAction([this] { EditSelected(); });
  });
  // Fired on the stream thread: the page takes it on its own thread, or not at all once gone.
  FBook.SetOnFire([this](const TqmtAlertFire& f) {
    // The fire is captured by value so it outlives the stream thread's call. With this as the
    // context object, Qt drops the queued call once the page is destroyed.
    QMetaObject::invokeMethod(this, [this, f] { Fired(f); }, Qt::QueuedConnection);
  });
}

TFRAMEAlerts::~TFRAMEAlerts() {
  FTicker.Reset();  // no price comes in while the rest goes
  FHolds.clear();
}

void TFRAMEAlerts::Start(TqmtTraderClient& aClient, const std::string& aMarket) {
  // Start may run again for another market. The old listener and holds end before the book
  // reloads. A market of "" uses section "Alerts", and "USDM" uses "Alerts.USDM".
  FTicker.Reset();
  FHolds.clear();
  FClient = &aClient;
  FSection = aMarket.empty() ? "Alerts" : "Alerts." + aMarket;
  FBook.Load(GetTraderSettings(), FSection);
  // The book is loaded before the listener starts, so the first prices meet the stored alerts.
  FTicker = aClient.ListenTicker({this, &TFRAMEAlerts::OnTickerEvent});
  HoldSymbols();
  Refresh();
}

void TFRAMEAlerts::OnTickerEvent(TObject*, const TqmtTraderTicker& aTicker) {
  FBook.OnPrice(aTicker.Symbol(), aTicker.Price(), UnixNowMs());
}

void TFRAMEAlerts::HoldSymbols() {
  // Before Start there is no client, so nothing is held.
  if (!FClient) return;
  std::set<std::string> lArmed;
  // The set removes duplicates: two alerts on one symbol need one hold.
  for (std::string& s : FBook.ArmedSymbols()) lArmed.insert(std::move(s));
  // Holds for symbols no longer armed are erased, which releases their streams. Holds that remain
  // are kept rather than taken again.
  for (auto i = FHolds.begin(); i != FHolds.end();) i = lArmed.count(i->first) ? std::next(i) : FHolds.erase(i);
  for (const std::string& s : lArmed)
    if (!FHolds.count(s)) FHolds[s] = FClient->HoldStreams(s);
}

void TFRAMEAlerts::Store() {
  // Before Start there is no section, so nothing is written, but the rows still refresh.
  if (!FSection.empty()) FBook.Save(GetTraderSettings(), FSection);
  HoldSymbols();
  Refresh();
}

void TFRAMEAlerts::Refresh() {
  // The selection is read before the rows are rebuilt, because the alert ids are the only link
  // between old and new rows.
  const std::vector<int> lSelected = SelectedIds();
  const std::vector<TqmtAlert> lAlerts = FBook.Alerts();
  grid->setRowCount(static_cast<int>(lAlerts.size()));
  QItemSelection lKeep;  // the same alerts stay selected wherever their rows went
  for (int r = 0; r < static_cast<int>(lAlerts.size()); ++r) {
    const TqmtAlert& a = lAlerts[static_cast<std::size_t>(r)];
    const QString lState = a.Fired ? "Fired" : a.Enabled ? "Armed" : "Off";
    const QString lFired = a.Fired ? QDateTime::fromMSecsSinceEpoch(a.FiredAtMs).toString("yyyy-MM-dd hh:mm:ss") : QString();
    const QString lPrice = a.Fired ? Q(AlertNumberText(a.FiredPrice)) : QString();
    const QString lTexts[] = {Q(a.Symbol), Q(a.Condition()), lState, lFired, lPrice};
    for (int c = 0; c < 5; ++c) {
      auto* lItem = new QTableWidgetItem(lTexts[c]);
      // Every cell carries the alert's id. SelectedIds reads the one in column 0.
      lItem->setData(Qt::UserRole, a.Id);
      if (c == 2 && a.Fired) lItem->setForeground(QColor(200, 0, 0));
      // Grey is set after red, so a fired alert that is switched off shows grey.
      if (c == 2 && !a.Enabled) lItem->setForeground(QColor(150, 150, 150));
      grid->setItem(r, c, lItem);
    }
    if (std::find(lSelected.begin(), lSelected.end(), a.Id) != lSelected.end())
      lKeep.select(grid->model()->index(r, 0), grid->model()->index(r, 4));
  }
  // ClearAndSelect also drops rows whose alerts are gone.
  grid->selectionModel()->select(lKeep, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::vector<int> TFRAMEAlerts::SelectedIds() const {
  std::vector<int> lIds;
  if (!grid->selectionModel()) return lIds;
  for (const QModelIndex& i : grid->selectionModel()->selectedRows())
    if (const QTableWidgetItem* lItem = grid->item(i.row(), 0)) lIds.push_back(lItem->data(Qt::UserRole).toInt());
  return lIds;
}

bool TFRAMEAlerts::Ask(TqmtAlert& aAlert, const QString& aTitle) {
  TFRMAlertEdit d(aAlert, window());
  d.setWindowTitle(aTitle);
  if (d.exec() != QDialog::Accepted) return false;
  aAlert = d.Alert();
  return true;
}

void TFRAMEAlerts::AskNewAlert(const std::string& aSymbol, TqmtAlertKind aKind, long double aPrice) {
  TqmtAlert a;
  a.Symbol = aSymbol;
  a.Kind = aKind;
  a.Price = aPrice;
  // These defaults are 2% within 15 minutes. A price of 0 shows an empty price field in the
  // dialog.
  a.Percent = 2;
  a.Minutes = 15;
  if (!Ask(a, "New alert")) return;
  AddAlert(a);
}

bool TFRAMEAlerts::AddAlert(const TqmtAlert& aAlert, std::string* aProblem) {
  const std::string lProblem = aAlert.Problem();
  if (!lProblem.empty()) {
    if (aProblem) *aProblem = lProblem;
    return false;
  }
  TqmtAlert a = aAlert;
  // Alerts coming in from a chart are added armed and unfired, whatever state they carried.
  a.Enabled = true;
  a.Fired = false;
  FBook.Add(a);
  Store();
  if (OnMessage) OnMessage("Alert set: " + a.Symbol + " " + a.Condition());
  return true;
}

void TFRAMEAlerts::EditSelected() {
  const std::vector<int> lIds = SelectedIds();
  // With no rows or several rows selected, nothing is edited.
  if (lIds.size() != 1) return;
  TqmtAlert a;
  if (!FBook.Find(lIds[0], a) || !Ask(a, "Edit alert")) return;
  a.Fired = false;  // changed: armed anew
  FBook.Change(a);
  Store();
}

void TFRAMEAlerts::SwitchSelected() {
  // All off when any of them is on; else all on.
  const std::vector<int> lIds = SelectedIds();
  bool lAnyOn = false;
  // Ids no longer in the book count as off. With three selected and one on, all three go off.
  for (int id : lIds) {
    TqmtAlert a;
    if (FBook.Find(id, a) && a.Enabled) lAnyOn = true;
  }
  for (int id : lIds) FBook.SetEnabled(id, !lAnyOn);
  if (!lIds.empty()) Store();
}

void TFRAMEAlerts::RearmSelected() {
  const std::vector<int> lIds = SelectedIds();
  for (int id : lIds) {
    FBook.Rearm(id);
    // Re-arming also switches on an alert that was off.
    FBook.SetEnabled(id, true);
  }
  if (!lIds.empty()) Store();
}

void TFRAMEAlerts::DeleteSelected() {
  const std::vector<int> lIds = SelectedIds();
  if (lIds.empty()) return;
  for (int id : lIds) FBook.Remove(id);
  // Emptying the selection leaves Refresh nothing to keep.
  grid->clearSelection();
  Store();
}

void TFRAMEAlerts::Fired(const TqmtAlertFire& aFire) {
  TqmtNotice n;
  n.Kind = TqmtNoticeKind::nkAlert;
  // Id plus fire time makes each firing's key distinct, even after a re-arm.
  n.Key = "alert:" + std::to_string(aFire.Alert.Id) + ":" + std::to_string(aFire.Alert.FiredAtMs);
  n.Title = Q("Alert: " + aFire.Alert.Symbol + " " + aFire.Alert.Condition());
  n.Body = Q(aFire.Text);
  FNotices.Post(std::move(n));
  // This write saves the fired state and refreshes the row.
  Store();
}

// ---- the dialog ----------------------------------------------------------------------------------

TFRMAlertEdit::TFRMAlertEdit(const TqmtAlert& aAlert, QWidget* aParent) : TFRMTraderBaseModal(aParent), FAlert(aAlert) {
  setObjectName("FRMAlertEdit");
  auto* lForm = new QFormLayout(pnlBody);
  cboSymbol = new QComboBox(pnlBody);
  cboSymbol->setEditable(true);
  // A typed symbol is used as the text and is not added to the list.
  cboSymbol->setInsertPolicy(QComboBox::NoInsert);
  cboSymbol->addItems(ListedSymbols());
  cboSymbol->setCurrentText(Q(aAlert.Symbol));
  cboKind = new QComboBox(pnlBody);
  cboKind->addItems({"Crosses above", "Crosses below", "Moves by"});
  // The item order must match TqmtAlertKind's values, which Alert() maps back by index.
  cboKind->setCurrentIndex(static_cast<int>(aAlert.Kind));
  // A price of zero or less leaves the field empty.
  txtPrice = new QLineEdit(aAlert.Price > 0 ? Q(AlertNumberText(aAlert.Price)) : QString(), pnlBody);
  spnPercent = new QDoubleSpinBox(pnlBody);
  spnPercent->setRange(0.01, 999);
  spnPercent->setDecimals(2);
  spnPercent->setSuffix(" %");
  spnPercent->setValue(aAlert.Percent > 0 ? static_cast<double>(aAlert.Percent) : 2.0);
  spnMinutes = new QSpinBox(pnlBody);
  spnMinutes->setRange(1, 1440);
  spnMinutes->setSuffix(" min");
  spnMinutes->setValue(aAlert.Minutes > 0 ? aAlert.Minutes : 15);
  lblProblem = new QLabel(pnlBody);
  lblProblem->setStyleSheet("color: #c00000");
  lForm->addRow("Symbol", cboSymbol);
  lForm->addRow("When the price", cboKind);
  lForm->addRow("Price", txtPrice);
  lForm->addRow("Moves by", spnPercent);
  lForm->addRow("Within", spnMinutes);
  lForm->addRow(lblProblem);
  connect(cboKind, &QComboBox::currentIndexChanged, this, [this](int) { ShowKind(); });
  ShowKind();
  // "Ok" ends the dialog only with entries that make an alert: the reason shows otherwise.
  disconnect(btnOk, &QPushButton::clicked, this, nullptr);
  // DoOk calls accept itself only when the entries pass.
  connect(btnOk, &QPushButton::clicked, this, [this] { UIAction([this] { DoOk(); }); });
  resize(340, 230);
}

void TFRMAlertEdit::ShowKind() {
  // Index 2, "Moves by", uses percent and minutes. The other kinds use the price.
  const bool lMove = cboKind->currentIndex() == 2;
  txtPrice->setEnabled(!lMove);
  spnPercent->setEnabled(lMove);
  spnMinutes->setEnabled(lMove);
}

TqmtAlert TFRMAlertEdit::Alert() const {
  TqmtAlert a = FAlert;
  // " btcusdt " becomes "BTCUSDT".
  a.Symbol = cboSymbol->currentText().trimmed().toUpper().toStdString();
  a.Kind = static_cast<TqmtAlertKind>(std::clamp(cboKind->currentIndex(), 0, 2));
  a.Price = 0;
  try {
    // A comma counts as the decimal point, so "27000,5" reads as 27000.5. Text that cannot be read
    // leaves the price at 0.
    a.Price = TraderStrToFloat(txtPrice->text().trimmed().replace(',', '.').toStdString());
  } catch (const std::exception&) {
  }
  // Percent and minutes are read even when disabled, so every field is kept whatever the kind.
  a.Percent = static_cast<long double>(spnPercent->value());
  a.Minutes = spnMinutes->value();
  return a;
}

void TFRMAlertEdit::DoOk() {
  const TqmtAlert a = Alert();
  std::string lProblem = a.Problem();
  // Checked against what the market lists, when the list is known.
  TqmtTraderClient* c = GetTraderClient();
  // The listing is checked only once symbols are loaded. With an empty list, any symbol passes.
  if (lProblem.empty() && c && c->Broker().Symbols().Count() > 0 && !c->Broker().Symbols().GetSymbol(a.Symbol))
    lProblem = a.Symbol + " is not listed on this market";
  if (!lProblem.empty()) {
    // The dialog stays open, showing the reason.
    lblProblem->setText(Q(lProblem));
    return;
  }
  accept();
}
