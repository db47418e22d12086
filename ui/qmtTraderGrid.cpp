/*
 * Shows data tables in grid frames. The base frame holds a tool bar and a table view bound to a
 * TqmtDataTableModel over one cursor, with an optional sort proxy in between, so every row number
 * is converted between the view's order and the model's. Column order, widths and sort are saved
 * and restored as short text. Removing a record always runs the DoBeforeDeleteRecord hook before
 * the cursor's Delete. The ticker grid is the watch list over its own clone cursor; its "Select
 * Symbol" dialog subscribes new symbols and refreshes the symbol list through a command ticket
 * whose result is passed back to the UI thread. The log grid toggles logging.
 */
#include "qmtTraderGrid.h"

#include <algorithm>

#include <QGridLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

#include "qmtTraderClient.h"
#include "qmtTraderHelpers.h"
#include "qmtTraderData_Log.h"
#include "qmtTraderData_Symbols.h"
#include "qmtTraderData_Ticker.h"
#include "qmtUIApplication.h"

// ---- the grid frame base -------------------------------------------------------------------------

TFRAMEBaseGrid::TFRAMEBaseGrid(QWidget* aParent) : TFRAMEBase(aParent) {
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->setSpacing(0);
  gridBar = new QToolBar(this);
  gridBar->setObjectName("gridBar");
  gridBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnNewRecord = gridBar->addAction("Add");
  btnDeleteRecord = gridBar->addAction("Del");
  btnClearRecords = gridBar->addAction("Clear");
  // Actions a subclass adds to gridBar come after this separator, as the ticker's "+Chart" and
  // "+Trader" do.
  ToolButton1 = gridBar->addSeparator();
  grid = new QTableView(this);
  grid->setObjectName("grid");
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid->horizontalHeader()->setHighlightSections(false);
  // Rows are the font's height plus 6 pixels, so they stay readable whatever font the grid uses.
  grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
  grid->verticalHeader()->setMinimumWidth(14);  // the row indicator column
  lLayout->addWidget(gridBar);
  lLayout->addWidget(grid, 1);
  // The actions call the virtual Do... methods, so each subclass decides what Add, Del and Clear
  // mean.
  connect(btnNewRecord, &QAction::triggered, this, [this] { UIAction([this] { DoNewRecord(); }); });
  connect(btnDeleteRecord, &QAction::triggered, this, [this] { UIAction([this] { DoDeleteRecord(); }); });
  connect(btnClearRecords, &QAction::triggered, this, [this] { UIAction([this] { DoClearRecords(); }); });
}

TFRAMEBaseGrid::~TFRAMEBaseGrid() { Unbind(); }

void TFRAMEBaseGrid::Bind(TqmtDataSet& aCursor, std::vector<TqmtGridColumn> aColumns) {
  // Unbinding first means the view never points at the model that is about to be replaced; the old
  // model is freed only after the view and the proxy let go of it.
  Unbind();
  FModel = std::make_unique<TqmtDataTableModel>(aCursor, std::move(aColumns));
  grid->setModel(FModel.get());
  // The given widths, but a number column is never so narrow that a price like 27128.4500 is cut.
  // Nor a date-time column so narrow that the time of day is cut.
  const int lNumberWidth = grid->fontMetrics().horizontalAdvance("000000.0000") + 12;
  const int lDateWidth = grid->fontMetrics().horizontalAdvance("0000-00-00 00:00:00.000") + 12;
  // A width of 0 or less keeps the view's default. For example, a right-aligned "Open" column
  // given 84 grows to the width of "000000.0000" plus 12 when that is wider.
  for (int c = 0; c < static_cast<int>(FModel->Columns().size()); ++c) {
    int lWidth = FModel->Columns()[static_cast<std::size_t>(c)].Width;
    if (lWidth <= 0) continue;
    if (FModel->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight)
      lWidth = std::max(lWidth, lNumberWidth);
    const int lField = aCursor.FindFieldIndex(FModel->Columns()[static_cast<std::size_t>(c)].Field);
    if (aCursor.FieldDefs()[static_cast<std::size_t>(lField)].DataType == TFieldType::ftDateTime) lWidth = std::max(lWidth, lDateWidth);
    grid->setColumnWidth(c, lWidth);
  }
}

// The order matters: the view drops the model, then the proxy, and only then is the model freed.
// The proxy itself stays and EnableSorting reuses it.
void TFRAMEBaseGrid::Unbind() {
  if (!FModel) return;
  grid->setModel(nullptr);
  if (FSorted) FSorted->setSourceModel(nullptr);
  FModel.reset();
}

// The result is a model row, not a view row, or -1 when nothing is current.
int TFRAMEBaseGrid::CurrentRow() const {
  const QModelIndex lIndex = grid->currentIndex();
  return lIndex.isValid() ? SourceRow(lIndex.row()) : -1;
}

// Without a sort proxy the two orders are the same; with one, the view's row is mapped through the
// proxy's column 0.
int TFRAMEBaseGrid::SourceRow(int aGridRow) const {
  if (aGridRow < 0) return -1;
  if (!FSorted) return aGridRow;
  return FSorted->mapToSource(FSorted->index(aGridRow, 0)).row();
}

// The reverse of SourceRow: a model cell to the index the view shows.
QModelIndex TFRAMEBaseGrid::GridIndex(int aModelRow, int aColumn) const {
  if (!FModel) return {};
  const QModelIndex lIndex = FModel->index(aModelRow, aColumn);
  return FSorted ? FSorted->mapFromSource(lIndex) : lIndex;
}

namespace {
// Returns the first column whose field matches aField (by SameFieldName), or -1.
int ColumnOf(const TqmtDataTableModel& aModel, const std::string& aField) {
  for (int c = 0; c < static_cast<int>(aModel.Columns().size()); ++c)
    if (SameFieldName(aModel.Columns()[static_cast<std::size_t>(c)].Field, aField)) return c;
  return -1;
}
}  // namespace

// Lists the columns in their on-screen order as "FIELD width" items joined by commas, e.g. "SYMBOL
// 117,PRICE 97,OPEN 84".
std::string TFRAMEBaseGrid::ColumnLayout() const {
  if (!FModel) return {};
  const QHeaderView* h = grid->horizontalHeader();
  std::string lText;
  for (int v = 0; v < h->count(); ++v) {
    const int c = h->logicalIndex(v);
    if (!lText.empty()) lText.push_back(',');
    lText += FModel->Columns()[static_cast<std::size_t>(c)].Field;
    lText.push_back(' ');
    lText += std::to_string(h->sectionSize(c));
  }
  return lText;
}

// Each valid item moves its column to the next on-screen place and sets its width. Damaged items,
// unknown fields and widths outside 8..4000 are skipped and take no place. Columns the text does
// not name follow in their current order.
void TFRAMEBaseGrid::SetColumnLayout(const std::string& aLayout) {
  if (!FModel) return;
  QHeaderView* h = grid->horizontalHeader();
  int lPlace = 0;
  for (const QString& lItem : QString::fromStdString(aLayout).split(',', Qt::SkipEmptyParts)) {
    const QStringList p = lItem.trimmed().split(' ', Qt::SkipEmptyParts);
    if (p.size() != 2) continue;
    const int c = ColumnOf(*FModel, p[0].toStdString());
    bool lOk = false;
    const int lWidth = p[1].toInt(&lOk);
    if (c < 0 || !lOk || lWidth < 8 || lWidth > 4000) continue;  // unknown or damaged: left as it is
    // For "PRICE 97,SYMBOL 117", PRICE goes to place 0 and SYMBOL to place 1, whatever their
    // places were before.
    h->moveSection(h->visualIndex(c), lPlace++);
    h->resizeSection(c, lWidth);
  }
}

// Returns "FIELD asc" or "FIELD desc", or an empty string when the grid has no sorting.
std::string TFRAMEBaseGrid::SortText() const {
  if (!FModel || !FSorted || !grid->isSortingEnabled()) return {};
  const int c = grid->horizontalHeader()->sortIndicatorSection();
  if (c < 0 || c >= static_cast<int>(FModel->Columns().size())) return {};
  return FModel->Columns()[static_cast<std::size_t>(c)].Field +
         (grid->horizontalHeader()->sortIndicatorOrder() == Qt::DescendingOrder ? " desc" : " asc");
}

// Only exactly two words are accepted, the second "asc" or "desc". An unknown field leaves the
// sort as it is.
void TFRAMEBaseGrid::SetSortText(const std::string& aSort) {
  if (!FModel || !FSorted) return;
  const QStringList p = QString::fromStdString(aSort).split(' ', Qt::SkipEmptyParts);
  if (p.size() != 2 || (p[1] != "asc" && p[1] != "desc")) return;
  const int c = ColumnOf(*FModel, p[0].toStdString());
  if (c >= 0) grid->sortByColumn(c, p[1] == "desc" ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// Must follow Bind. The proxy is created once, owned by the frame, and sorts on kSortRole. The
// dynamic sort keeps rows in order as the cursor's data changes.
void TFRAMEBaseGrid::EnableSorting(int aColumn, Qt::SortOrder aOrder) {
  if (!FModel) return;
  if (!FSorted) FSorted = new QSortFilterProxyModel(this);
  FSorted->setSourceModel(FModel.get());
  FSorted->setSortRole(TqmtDataTableModel::kSortRole);
  FSorted->setDynamicSortFilter(true);
  grid->setModel(FSorted);
  grid->setSortingEnabled(true);
  grid->sortByColumn(aColumn, aOrder);
}

// Screen updates stop while the filter changes. The Resume guard's destructor turns filtering back
// on, refreshes and resumes painting on a normal return and when DoGetFilter or SetFilter throws.
void TFRAMEBaseGrid::SetFilter(const std::string& aFilter) {
  if (!FModel) return;
  TqmtDataSet& lCursor = FModel->Cursor();
  grid->setUpdatesEnabled(false);
  std::string lFilter = aFilter;
  struct Resume {
    TFRAMEBaseGrid* f;
    ~Resume() {
      f->dsGrid()->Cursor().SetFiltered(true);
      f->dsGrid()->Refresh();
      f->grid->setUpdatesEnabled(true);
    }
  } lResume{this};
  // Filtering is off while the filter text is replaced, and the guard turns it back on once the
  // new text is set.
  lCursor.SetFiltered(false);
  DoGetFilter(lFilter);
  lCursor.SetFilter(lFilter);
}

// The hook runs while the cursor still sits on the record, so it can read the record's fields (the
// ticker grid reads SYMBOL).
void TFRAMEBaseGrid::DeleteCursorRecord() {
  DoBeforeDeleteRecord();
  FModel->Cursor().Delete();
}

void TFRAMEBaseGrid::DoDeleteRecord() {
  if (!FModel || !grid->selectionModel()) return;
  // The selected rows only, as the model counts them, the last first (the rows before stay put).
  std::vector<int> lRows;
  for (const QModelIndex& i : grid->selectionModel()->selectedRows()) lRows.push_back(SourceRow(i.row()));
  if (lRows.empty()) return;
  std::sort(lRows.rbegin(), lRows.rend());
  lRows.erase(std::unique(lRows.begin(), lRows.end()), lRows.end());
  // The model is refreshed first so its row numbers match the cursor's records before the cursor
  // moves.
  FModel->Refresh();
  for (int lRow : lRows)
    if (FModel->MoveCursorTo(lRow)) DeleteCursorRecord();  // a row that has just gone is skipped
  grid->selectionModel()->clearSelection();
  FModel->Refresh();
}

// Asks DoConfirmClear only when there are rows. It deletes from the last row to the first, and the
// guard refreshes and resumes painting even on an exception.
void TFRAMEBaseGrid::DoClearRecords() {
  if (!FModel) return;
  FModel->Refresh();
  if (FModel->rowCount() == 0 || !DoConfirmClear()) return;
  grid->setUpdatesEnabled(false);
  struct Resume {
    TFRAMEBaseGrid* f;
    ~Resume() {
      f->dsGrid()->Refresh();
      f->grid->setUpdatesEnabled(true);
    }
  } lResume{this};
  for (int lRow = FModel->rowCount() - 1; lRow >= 0; --lRow)
    if (FModel->MoveCursorTo(lRow)) DeleteCursorRecord();
}

// ---- the ticker grid -----------------------------------------------------------------------------

TFRAMEGridTicker::TFRAMEGridTicker(QWidget* aParent) : TFRAMEBaseGrid(aParent) {
  setObjectName("FRAMEGridTicker");
  btnChartTicker = gridBar->addAction("+Chart");
  btnChartTrader = gridBar->addAction("+Trader");
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->verticalHeader()->hide();
  // The clone cursor is registered under this frame's Guid; the destructor unbinds before deleting
  // it, so the model never outlives its cursor.
  TqmtDataSet& lCursor = GetTraderDataTicker().NewCloneCursor(Guid());
  Bind(lCursor, {{"SYMBOL", "Symbol", 117},
                 {"OPEN", "Open", 84},
                 {"HIGH", "High", 84},
                 {"LOW", "Low", 86},
                 {"BID", "Bid", 76},
                 {"ASK", "Ask", 74},
                 {"PRICE", "Price", 97},
                 {"CHANGE", "Change %", 74, true},
                 {"SIZE", "Size", 90},
                 {"QUOTE_VOLUME", "Volume 24h", 110}});
  // By symbol at first (the table's own order); any column's title sorts, and the columns move.
  EnableSorting(0, Qt::AscendingOrder);
  grid->horizontalHeader()->setSectionsMovable(true);
  connect(btnChartTicker, &QAction::triggered, this, [this] { UIAction([this] { DoNewChartTicker(); }); });
  connect(btnChartTrader, &QAction::triggered, this, [this] { UIAction([this] { DoNewChartTrader(); }); });
  // Several rows may be selected; the Delete key is "Del".
  grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* lDelete = new QShortcut(QKeySequence(Qt::Key_Delete), grid);
  // As a widget shortcut, Delete acts only while the grid has the focus.
  lDelete->setContext(Qt::WidgetShortcut);
  connect(lDelete, &QShortcut::activated, this, [this] { UIAction([this] { DoDeleteRecord(); }); });
  // A right-click: the row's menu.
  grid->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(grid, &QWidget::customContextMenuRequested, this, [this](const QPoint& aAt) {
    const QModelIndex lIndex = grid->indexAt(aAt);
    if (!lIndex.isValid()) return;
    // A right-click on an unselected row makes it current; on a selected row the whole selection
    // is kept, so "Remove" deletes every selected row.
    if (!grid->selectionModel()->isRowSelected(lIndex.row(), QModelIndex())) grid->setCurrentIndex(lIndex);
    // A new menu is built for each click, and WA_DeleteOnClose frees it once it closes.
    QMenu* lMenu = MakeRowMenu(SourceRow(lIndex.row()));
    lMenu->popup(grid->viewport()->mapToGlobal(aAt));
  });
  // A double-click opens the symbol's trading page.
  connect(grid, &QTableView::doubleClicked, this, [this](const QModelIndex& aIndex) {
    grid->setCurrentIndex(aIndex);  // the row clicked, whatever was current
    UIAction([this] { DoNewChartTrader(); });
  });
}

// The symbol and price are copied when the menu is built. A price that does not parse leaves 0 for
// the new alert.
QMenu* TFRAMEGridTicker::MakeRowMenu(int aModelRow) {
  auto* lMenu = new QMenu(this);
  lMenu->setAttribute(Qt::WA_DeleteOnClose);
  const std::string lSymbol = dsGrid()->Text(aModelRow, "SYMBOL");
  long double lPrice = 0;
  try {
    lPrice = TraderStrToFloat(dsGrid()->Text(aModelRow, "PRICE"));
  } catch (const std::exception&) {
  }
  QAction* lAlert = lMenu->addAction("New alert...");
  connect(lAlert, &QAction::triggered, this, [this, lSymbol, lPrice] {
    UIAction([&] {
      if (OnNewAlert) OnNewAlert(lSymbol, lPrice);
    });
  });
  lMenu->addSeparator();
  connect(lMenu->addAction("Chart"), &QAction::triggered, this, [this] { UIAction([this] { DoNewChartTicker(); }); });
  connect(lMenu->addAction("Trading page"), &QAction::triggered, this, [this] { UIAction([this] { DoNewChartTrader(); }); });
  connect(lMenu->addAction("Remove"), &QAction::triggered, this, [this] { UIAction([this] { DoDeleteRecord(); }); });
  return lMenu;
}

bool TFRAMEGridTicker::DoConfirmClear() {
  QMessageBox lBox(QMessageBox::Question, "Clear", QString("Remove all %1 symbols from the watch list?").arg(dsGrid()->rowCount()),
                   QMessageBox::Yes | QMessageBox::No, window());
  lBox.setObjectName("ClearQuestion");
  lBox.setDefaultButton(QMessageBox::No);
  return lBox.exec() == QMessageBox::Yes;
}

// Scans the rows in their on-screen order, mapping each to its model row, and selects and scrolls
// to the first match. False when there is no model or no match.
bool TFRAMEGridTicker::SelectSymbol(const std::string& aSymbol) {
  if (!dsGrid()) return false;
  dsGrid()->Refresh();
  for (int i = 0; i < grid->model()->rowCount(); ++i)
    if (dsGrid()->Text(SourceRow(i), "SYMBOL") == aSymbol) {
      grid->selectRow(i);
      grid->scrollTo(grid->model()->index(i, 0));
      return true;
    }
  return false;
}

TFRAMEGridTicker::~TFRAMEGridTicker() {
  Unbind();
  GetTraderDataTicker().DeleteCloneCursor(Guid());
}

// With a client, the symbol is unsubscribed through it; without one, the ticker table unwatches it
// directly.
void TFRAMEGridTicker::DoBeforeDeleteRecord() {
  const std::string lSymbol = dsGrid()->Cursor().FieldByName("SYMBOL").AsString();
  if (TqmtTraderClient* c = GetTraderClient())
    c->UnSubscribeTicker(lSymbol);
  else
    GetTraderDataTicker().Unwatch(lSymbol);  // no client: nothing can write it back, but say so anyway
}

void TFRAMEBaseGrid::SetStale(bool aStale, const QString& aSince) {
  // The message starts with "Not live: the last update came before " followed by aSince.
  if (dsGrid()) dsGrid()->SetStale(aStale, "Not live: the last update came before " + aSince);
}

// A new symbol is subscribed by the dialog's DoOk; here only a symbol already on the list is
// handled, by selecting it.
void TFRAMEGridTicker::DoNewRecord() {
  TFRMGridTicker_NewRecord lDialog(window());
  if (lDialog.exec() != QDialog::Accepted || lDialog.cboSymbols->currentIndex() < 0) return;
  // A symbol already listed is selected, and the status bar says so.
  const std::string lSymbol = lDialog.cboSymbols->currentText().toStdString();
  if (lDialog.AlreadyListed) {
    SelectSymbol(lSymbol);
    ReportUIMessage(lSymbol + " is on the watch list already");
  }
}

std::string TFRAMEGridTicker::CurrentSymbol() const {
  int lRow = CurrentRow();
  // Nothing current falls back to the first model row; the callers ignore an empty symbol.
  if (lRow < 0) lRow = 0;
  return dsGrid()->Text(lRow, "SYMBOL");
}

void TFRAMEGridTicker::DoNewChartTicker() {
  const std::string lSymbol = CurrentSymbol();
  if (OnNewChartTicker && !lSymbol.empty()) OnNewChartTicker(this, lSymbol);
}

void TFRAMEGridTicker::DoNewChartTrader() {
  const std::string lSymbol = CurrentSymbol();
  if (OnNewChartTrader && !lSymbol.empty()) OnNewChartTrader(this, lSymbol);
}

// ---- the "Select Symbol" dialog ------------------------------------------------------------------

TFRMGridTicker_NewRecord::TFRMGridTicker_NewRecord(QWidget* aParent) : TFRMTraderBaseModal(aParent) {
  setWindowTitle("Select Symbol");
  setFixedSize(305, 202);
  Label1 = new QLabel("Symbol", pnlBody);
  txtFilter = new QLineEdit(pnlBody);
  txtFilter->setObjectName("txtFilter");
  txtFilter->setPlaceholderText("type to filter");
  txtFilter->setClearButtonEnabled(true);
  cboSymbols = new QComboBox(pnlBody);
  cboSymbols->setObjectName("cboSymbols");
  cboSymbols->setEditable(false);
  cboSymbols->setMaxVisibleItems(20);
  btnGetSymbols = new QPushButton("Refresh", pnlBody);
  btnGetSymbols->setObjectName("btnGetSymbols");
  // Without auto-default, Enter in the dialog never presses Refresh or Cancel.
  btnGetSymbols->setAutoDefault(false);
  btnCancel->setAutoDefault(false);
  Label1->setBuddy(cboSymbols);
  auto* lBody = new QGridLayout(pnlBody);
  lBody->setContentsMargins(16, 16, 16, 8);
  lBody->addWidget(Label1, 0, 0, 1, 2);
  lBody->addWidget(txtFilter, 1, 0, 1, 2);
  lBody->addWidget(cboSymbols, 2, 0);
  lBody->addWidget(btnGetSymbols, 2, 1);
  lBody->setColumnStretch(0, 1);
  lBody->setRowStretch(3, 1);
  // The list follows the filter as it is typed, its first match picked; Enter there is "Ok".
  connect(txtFilter, &QLineEdit::textChanged, this, [this] { FillSymbols(); });
  connect(txtFilter, &QLineEdit::returnPressed, this, [this] {
    if (cboSymbols->currentIndex() >= 0) btnOk->click();
  });
  connect(btnGetSymbols, &QPushButton::clicked, this, [this] { UIAction([this] { btnGetSymbolsClick(); }); });
  // Filled once at start; with an empty filter no item is picked (index -1), so Ok subscribes
  // nothing until a symbol is chosen.
  FillSymbols();
  txtFilter->setFocus();  // typing filters at once
  FClient = GetTraderClient();
  // The registration is kept in FRegistration and reset in the destructor.
  if (FClient) FRegistration = FClient->ListenCommandResult({this, &TFRMGridTicker_NewRecord::OnCommandResult});
}

TFRMGridTicker_NewRecord::~TFRMGridTicker_NewRecord() { FRegistration.Reset(); }

// The lock guards FRefreshTicket, which btnGetSymbolsClick sets. Ticket 0 and results for other
// commands are ignored. The UI work is queued to the dialog's thread with only the failure text,
// which is empty when the command was accepted.
void TFRMGridTicker_NewRecord::OnCommandResult(TObject*, const TqmtTraderCommandResult& aResult) {
  {
    std::lock_guard g(FRefreshLock);
    if (aResult.Ticket == 0 || aResult.Ticket != FRefreshTicket) return;
  }
  const std::string lFailure = aResult.Outcome == TqmtTraderOutcome::tocAccepted ? std::string() : aResult.Text();
  QMetaObject::invokeMethod(this, [this, lFailure] { Refreshed(lFailure); }, Qt::QueuedConnection);
}

// Re-enables Refresh, refills the list under the current filter text, and reports any failure.
void TFRMGridTicker_NewRecord::Refreshed(const std::string& aFailure) {
  btnGetSymbols->setEnabled(true);
  btnGetSymbols->setText("Refresh");
  FillSymbols();
  if (!aFailure.empty()) ReportUIException(aFailure);
}

// Matching is a case-insensitive substring: a filter of "btc" keeps "BTCUSDT" and "WBTCUSDT". The
// first match is picked only when a filter is typed.
void TFRMGridTicker_NewRecord::FillSymbols() {
  cboSymbols->clear();
  TqmtDataSet& lTable = GetTraderDataSymbols().CDSSymbols();
  const int lField = lTable.FindFieldIndex("SYMBOL");
  QStringList lItems;
  const QString lFilter = txtFilter->text().trimmed();
  for (const auto& r : lTable.Rows()) {
    const QString lSymbol = QString::fromStdString(TqmtField::ValueToText((*r.Values)[static_cast<std::size_t>(lField)]));
    if (lFilter.isEmpty() || lSymbol.contains(lFilter, Qt::CaseInsensitive)) lItems << lSymbol;
  }
  cboSymbols->addItems(lItems);
  cboSymbols->setCurrentIndex(lFilter.isEmpty() || lItems.isEmpty() ? -1 : 0);
}

// A disabled button stops a second refresh while one is running. The lock is held across
// SubmitTask, so a result that comes back early waits until its ticket is stored.
void TFRMGridTicker_NewRecord::btnGetSymbolsClick() {
  TqmtTraderClient* c = FClient;
  if (!c || !btnGetSymbols->isEnabled()) return;
  btnGetSymbols->setEnabled(false);
  btnGetSymbols->setText("Refreshing...");
  std::lock_guard g(FRefreshLock);
  FRefreshTicket = c->SubmitTask("", "read the symbol list", [c] { c->GetSymbols(); });
}

// The base DoOk runs first. AlreadyListed tells DoNewRecord to select the existing row instead of
// subscribing. A new symbol gets ticker, book depth and trade subscriptions.
void TFRMGridTicker_NewRecord::DoOk() {
  TFRMTraderBaseModal::DoOk();
  if (cboSymbols->currentIndex() < 0) return;
  const std::string lSymbol = cboSymbols->currentText().toStdString();
  auto lTicker = GetTraderDataTicker().CDSTicker().CloneCursor();
  // Unfiltered, so a symbol hidden by the ticker table's filter still counts as listed.
  lTicker->SetFiltered(false);
  AlreadyListed = lTicker->FindKey(lSymbol);
  if (AlreadyListed) return;  // the grid selects it
  TqmtTraderClient* c = GetTraderClient();
  if (!c) return;
  c->SubscribeTicker(lSymbol);
  c->SubscribeBookDepth(lSymbol);
  c->SubscribeTrades(lSymbol);
}

// ---- the log grid --------------------------------------------------------------------------------

TFRAMEGridLog::TFRAMEGridLog(QWidget* aParent) : TFRAMEBaseGrid(aParent) {
  setObjectName("FRAMEGridLog");
  // Only "Clear" stays enabled among the base buttons; log rows are neither added nor removed one
  // by one.
  btnNewRecord->setEnabled(false);
  btnDeleteRecord->setEnabled(false);
  btnLogEnabled = gridBar->addAction("Log");
  btnLogEnabled->setCheckable(true);
  btnLogEnabled->setChecked(false);
  // Bound to the log table itself rather than a clone cursor, so the destructor only unbinds.
  Bind(GetTraderDataLog().CDSLog(), {{"LOG_DATE", "DateTime", 170}, {"LOG_MESSAGE", "Message", 800}});
  connect(btnLogEnabled, &QAction::triggered, this, [this] { UIAction([this] { btnLogEnabledClick(); }); });
}

TFRAMEGridLog::~TFRAMEGridLog() { Unbind(); }

void TFRAMEGridLog::btnLogEnabledClick() {
  TqmtTraderData_Log& lLog = GetTraderDataLog();
  // The check mark is read back from the log after toggling, so it shows the log's actual state.
  lLog.SetEnabled(!lLog.Enabled());
  btnLogEnabled->setChecked(lLog.Enabled());
}
