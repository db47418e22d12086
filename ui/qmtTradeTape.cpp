/*
 * Shows a symbol's trades in a newest-first table. The stream thread's OnTradeEvent copies each
 * matching trade into FPending under FLock. A 100 ms timer on the user interface's thread calls
 * Drain, which takes the whole list and hands it to TqmtTapeModel::Add as one insert. The model
 * keeps at most kMaxRows rows, colours them by side, greys them while stale and highlights rows at
 * or above the Large size. That size is read from and written back to the trader settings for each
 * symbol, and the price precision comes from the symbol's price step.
 */
#include "qmtTradeTape.h"

#include <QDateTime>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QTimeZone>
#include <QVBoxLayout>

#include <cmath>

#include "qmtTradeBar.h"
#include "qmtTraderSettings.h"
#include "qmtTraderData.h"

namespace {
// A TDateTime is local wall-clock days since 1899-12-30: shown as it stands.
QString TimeText(TDateTime aTime) {
  // Subtracting 25569 days moves the value onto the Unix epoch, so formatting it as UTC prints the
  // stored wall-clock time with no zone shift; rounding to the nearest millisecond keeps
  // floating-point noise just under a millisecond from printing one millisecond early.
  const auto lMs = static_cast<qint64>(std::llround((static_cast<double>(aTime) - 25569.0) * 86400000.0));
  return QDateTime::fromMSecsSinceEpoch(lMs, QTimeZone::utc()).toString("hh:mm:ss.zzz");
}
}  // namespace

QVariant TqmtTapeModel::data(const QModelIndex& aIndex, int aRole) const {
  // Trade() indexes FRows without a check, so rows past the end are refused here.
  if (!aIndex.isValid() || aIndex.row() >= rowCount()) return {};
  const TqmtTapeTrade& t = Trade(aIndex.row());
  switch (aRole) {
    case Qt::DisplayRole:
      if (aIndex.column() == 0) return TimeText(t.Time);
      // FDecimals is 2 until SetDecimals applies the symbol's price step in the frame's
      // constructor.
      if (aIndex.column() == 1) return QString::number(static_cast<double>(t.Price), 'f', FDecimals);
      return QString::fromStdString(TradeBarNumberText(t.Size));
    // Stale takes precedence over side: while SetStale(true) holds, every row is grey; otherwise a
    // taker sell is red and a taker buy green.
    case Qt::ForegroundRole: return FStale ? QColor(150, 150, 150) : QColor(t.Sell ? QColor(190, 40, 40) : QColor(30, 140, 60));
    case Qt::BackgroundRole:
      // Large() is false whenever FLarge is 0, so an empty threshold highlights nothing.
      if (Large(aIndex.row())) return QColor(255, 240, 170);
      return {};
    case Qt::FontRole:
      if (Large(aIndex.row())) {
        QFont f;
        f.setBold(true);
        return f;
      }
      return {};
    // The time is left-aligned and the numbers right-aligned so their digits line up.
    case Qt::TextAlignmentRole: return static_cast<int>((aIndex.column() == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    default: return {};
  }
}

QVariant TqmtTapeModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const {
  if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole) return {};
  static const char* kNames[] = {"Time", "Price", "Size"};
  // Any section outside 0..2 gets an empty variant.
  return aSection >= 0 && aSection < 3 ? QString(kNames[aSection]) : QVariant();
}

void TqmtTapeModel::Add(const std::vector<TqmtTapeTrade>& aTrades) {
  if (aTrades.empty()) return;
  // At most what fits: the newest of a burst longer than the tape.
  const std::size_t lTake = std::min<std::size_t>(aTrades.size(), kMaxRows);
  // The new rows are announced as rows 0..lTake-1 before the deque changes, as the model protocol
  // requires.
  beginInsertRows(QModelIndex(), 0, static_cast<int>(lTake) - 1);
  // Pushing each trade to the front in oldest-first order leaves the newest at row 0.
  for (std::size_t i = aTrades.size() - lTake; i < aTrades.size(); ++i) FRows.push_front(aTrades[i]);
  endInsertRows();
  // The trim runs after the insert: for example, 4990 held plus 20 new makes 5010, so rows
  // 5000..5009, the oldest, are removed.
  if (FRows.size() > kMaxRows) {
    beginRemoveRows(QModelIndex(), kMaxRows, static_cast<int>(FRows.size()) - 1);
    FRows.resize(kMaxRows);
    endRemoveRows();
  }
}

void TqmtTapeModel::SetLarge(long double aSize) {
  FLarge = aSize;
  // Every cell is announced so that views ask again for the background and font roles; nothing is
  // emitted on an empty model.
  if (!FRows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 2));
}

TFRAMETradeTape::TFRAMETradeTape(const std::string& aSymbol, QWidget* aParent) : TFRAMEBase(aParent), FSymbol(aSymbol) {
  setObjectName("FRAMETradeTape");
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->setSpacing(2);
  auto* lHead = new QHBoxLayout();
  lHead->setContentsMargins(2, 2, 2, 0);
  lHead->addWidget(new QLabel("Large ≥", this));
  txtLarge = new QLineEdit(this);
  txtLarge->setPlaceholderText("size");
  txtLarge->setToolTip("Trades of this size or more stand out (empty: none)");
  lHead->addWidget(txtLarge, 1);
  lLayout->addLayout(lHead);
  grid = new QTableView(this);
  grid->setModel(&FModel);
  grid->verticalHeader()->hide();
  grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid->verticalHeader()->setDefaultSectionSize(18);
  // The time and the size as wide as they need, the price the rest.
  QHeaderView* lHeader = grid->horizontalHeader();
  lHeader->setSectionResizeMode(QHeaderView::Fixed);
  lHeader->setSectionResizeMode(1, QHeaderView::Stretch);
  lHeader->resizeSection(0, grid->fontMetrics().horizontalAdvance("00:00:00.000") + 10);
  lHeader->resizeSection(2, grid->fontMetrics().horizontalAdvance("0000.000") + 10);
  grid->setSelectionMode(QAbstractItemView::NoSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setShowGrid(false);
  lLayout->addWidget(grid, 1);

  // The saved text goes into the box and then through lApply, so a saved value that does not parse
  // shows red and the threshold stays 0.
  const std::string lLarge = GetTraderSettings().ReadString(TraderMarketSection(FSymbol + ".Tape"), "Large", "");
  txtLarge->setText(QString::fromStdString(lLarge));
  // An empty box means 0, no highlight; on a parse failure the box turns red and the previous
  // threshold stays, unsaved; on success the colour is cleared, the size is applied and the
  // trimmed text is saved.
  auto lApply = [this] {
    const std::string lText = txtLarge->text().trimmed().toStdString();
    long double lSize = 0;
    try {
      lSize = lText.empty() ? 0 : TradeBarTextToNumber(lText);
    } catch (const std::exception&) {
      txtLarge->setStyleSheet("color: #b00;");
      txtLarge->setToolTip("Not a number: trades of this size or more stand out (empty: none)");
      return;
    }
    txtLarge->setStyleSheet(QString());
    FModel.SetLarge(lSize);
    GetTraderSettings().WriteString(TraderMarketSection(FSymbol + ".Tape"), "Large", lText);
  };
  connect(txtLarge, &QLineEdit::editingFinished, this, lApply);
  // Run once so the saved value takes effect without waiting for an edit.
  lApply();
  if (TqmtTraderClient* c = GetTraderClient()) {
    // Decimals from the step: 0.01 gives ceil(2 - 1e-9) = 2, and 0.5 gives ceil(0.301…) = 1; a
    // step of 1 or more gives a negative figure that max raises to 0; the small subtraction stops
    // a logarithm that comes out a hair above a whole number from adding a digit.
    if (TqmtTraderSymbol* s = c->Broker().Symbols().GetSymbol(FSymbol); s && s->PriceStep() > 0)
      FModel.SetDecimals(std::max(0, static_cast<int>(std::ceil(-std::log10(static_cast<double>(s->PriceStep())) - 1e-9))));
    // The listener is registered after the model is ready; the registration lives in FListening
    // until the destructor resets it.
    FListening = c->ListenTrade({this, &TFRAMETradeTape::OnTradeEvent});
  }
  // Draining ten times a second turns a burst into one insert and one layout.
  FTimer.setInterval(100);
  connect(&FTimer, &QTimer::timeout, this, [this] { Drain(); });
  FTimer.start();
}

TFRAMETradeTape::~TFRAMETradeTape() {
  // The timer stops first so that no Drain runs during teardown; the registration is then reset
  // before FLock and FPending are destroyed.
  FTimer.stop();
  FListening.Reset();  // waits for a running notification
}

void TFRAMETradeTape::OnTradeEvent(TObject*, const TqmtTraderTrade& aTrade) {
  // This runs on the stream thread, so other symbols are filtered out before the lock is taken.
  if (aTrade.Symbol() != FSymbol) return;
  std::lock_guard g(FLock);
  // Only a copy of the time, price, size and side is kept; BuyerMaker true means the taker sold.
  FPending.push_back({aTrade.Date(), aTrade.Price(), aTrade.Size(), aTrade.BuyerMaker()});
}

void TFRAMETradeTape::Drain() {
  {
    std::lock_guard g(FLock);
    // The lock covers only a swap; FTaken is always empty here because each drain clears it, so
    // the listener gets an empty list back.
    FTaken.swap(FPending);
  }
  // Add returns at once on an empty batch.
  FModel.Add(FTaken);
  FTaken.clear();
}

void TqmtTapeModel::SetStale(bool aStale) {
  // Nothing repaints when the state is unchanged.
  if (FStale == aStale) return;
  FStale = aStale;
  // Only the foreground role is announced, since the grey colour is the only thing that changes.
  if (!FRows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::ForegroundRole});
}

void TFRAMETradeTape::SetStale(bool aStale, const QString& aSince) {
  FModel.SetStale(aStale);
  // The tool tip names when the last trade came and is cleared once the data is live again.
  grid->setToolTip(aStale ? "Not live: the last trade came before " + aSince : QString());
}
