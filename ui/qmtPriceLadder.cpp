/*
 * Draws a vertical price ladder for one symbol. Each row is one price step, with bids and asks,
 * their depth, and one's own orders. Clicking a row places or cancels an order through the trade
 * bar. A 100 ms timer re-reads the held order book whenever its version changes and the open
 * orders every other tick. Refresh then centres or keeps the view and copies the visible range of
 * the book. GroupLadder folds that range into rows, and own orders are added on top.
 * TqmtLadderView paints the rows and turns mouse and keys into Click, Scroll and Centre. Every
 * price is an integer count of 1e-8 units.
 */
#include "qmtPriceLadder.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "qmtTradeBar.h"
#include "qmtTraderClient_Binance.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderSettings.h"
#include "qmtUIApplication.h"
#include "qmtTraderData.h"

namespace {

// The row and header heights must match the painter, RowAtY and VisibleRows, which all use them.
constexpr int kRowHeight = 18;
constexpr int kHeaderHeight = 18;  // the columns' names, painted above the rows
constexpr std::int64_t kUnit = 100000000;  // 1e8 units make 1

// Division truncates toward zero, so this is a floor only for non-negative values. For example,
// FloorTo(103, 5) is 100.
std::int64_t FloorTo(std::int64_t aValue, std::int64_t aStep) { return aValue / aStep * aStep; }
// Rounds up to the step, so CeilTo(88, 5) is 90. Asks use it, so an ask never shows in a row below
// its own price.
std::int64_t CeilTo(std::int64_t aValue, std::int64_t aStep) { return (aValue + aStep - 1) / aStep * aStep; }

// Decimals a price step needs: 0.01 -> 2, 0.5 -> 1, 10 -> 0.
int DecimalsOf(std::int64_t aTick) {
  // The loop strips trailing zeros from the tick in units. For example, 1000000 (0.01) loses 6
  // zeros and gives 2; 10e8 stops at 0.
  int d = 8;
  while (d > 0 && aTick % 10 == 0) aTick /= 10, --d;
  return d;
}

// Truncates to the given decimals rather than rounding. For example, 250012345678 with 2 decimals:
// the fraction 12345678 plus 1e8 is "112345678", and characters 1..2 give "2500.12".
QString PriceText(std::int64_t aUnits, int aDecimals) {
  std::string s = std::to_string(aUnits / kUnit);
  if (aDecimals > 0) {
    const std::string f = std::to_string(aUnits % kUnit + kUnit);  // "1" and 8 digits
    s.push_back('.');
    s.append(f, 1, static_cast<std::size_t>(aDecimals));
  }
  return QString::fromStdString(s);
}

// A zero size shows as an empty cell rather than "0".
QString SizeText(std::int64_t aUnits) { return aUnits ? QString::fromStdString(BookUnitsText(aUnits)) : QString(); }

// An own order's remaining size is drawn with the same units formatting as the book. Nothing is
// drawn for a size of 0 or less.
QString OwnText(long double aSize) {
  if (aSize <= 0) return QString();
  return QString::fromStdString(BookUnitsText(static_cast<std::int64_t>(std::llround(aSize * kUnit))));
}

// Rounds to the nearest unit, so a price parsed as 0.1 lands exactly on 10000000.
std::int64_t ToUnits(long double aValue) { return static_cast<std::int64_t>(std::llround(aValue * kUnit)); }

}  // namespace

// Fills aCount rows from aTop downwards, aStep apart. Bids are floored and asks ceiled onto their
// rows, and each side's running depth runs from its best price. For example, step 5, top 100 and
// count 3 give rows 100, 95 and 90. A bid at 107 floors to 105, above the top, and only adds to
// the depth. A bid at 87 floors to 85, below the bottom, and is dropped.
void GroupLadder(const TqmtBookView& aView, std::int64_t aStep, std::int64_t aTop, int aCount, std::vector<TqmtLadderRow>& aRows) {
  // The rows are always resized to aCount and cleared first, even when the step is invalid.
  aRows.assign(static_cast<std::size_t>(std::max(aCount, 0)), TqmtLadderRow());
  if (aCount <= 0 || aStep <= 0) return;
  for (int i = 0; i < aCount; ++i) aRows[static_cast<std::size_t>(i)].Price = aTop - i * aStep;
  // The bottom row's price, which is the last one kept for bids.
  const std::int64_t lBottom = aTop - (aCount - 1) * aStep;
  // Bids, best (highest) first: what lies above the top row still counts in the depth below it.
  std::int64_t lAbove = 0;
  for (const TqmtBookLevel& l : aView.Bids) {
    const std::int64_t lRow = FloorTo(l.Price, aStep);
    if (lRow > aTop)
      lAbove += l.Size;
    else if (lRow >= lBottom)
      aRows[static_cast<std::size_t>((aTop - lRow) / aStep)].Bid += l.Size;
  }
  // The bid depth starts with the bids above the view, so the top row's depth already counts them.
  std::int64_t lRunning = lAbove;
  for (auto& r : aRows) r.BidCum = (lRunning += r.Bid);
  // Asks, best (lowest) first: what lies below the bottom row counts in the depth above it.
  std::int64_t lBelow = 0;
  for (const TqmtBookLevel& l : aView.Asks) {
    // An ask at 88 with step 5 ceils to 90, so in the example it lands in the bottom row. One at
    // 82 ceils to 85 and only adds to the depth.
    const std::int64_t lRow = CeilTo(l.Price, aStep);
    if (lRow < lBottom)
      lBelow += l.Size;
    else if (lRow <= aTop)
      aRows[static_cast<std::size_t>((aTop - lRow) / aStep)].Ask += l.Size;
  }
  lRunning = lBelow;
  // The ask depth is summed from the bottom row upwards, because asks deepen as the price rises.
  for (auto r = aRows.rbegin(); r != aRows.rend(); ++r) r->AskCum = (lRunning += r->Ask);
  // A bid's depth means nothing above the best bid, an ask's below the best ask.
  const std::int64_t lBestBid = aView.Bids.empty() ? 0 : FloorTo(aView.Bids.front().Price, aStep);
  const std::int64_t lBestAsk = aView.Asks.empty() ? 0 : CeilTo(aView.Asks.front().Price, aStep);
  for (auto& r : aRows) {
    // A side with no levels shows no depth anywhere.
    if (aView.Bids.empty() || r.Price > lBestBid) r.BidCum = 0;
    if (aView.Asks.empty() || r.Price < lBestAsk) r.AskCum = 0;
  }
}

// ---- the painted rows ------------------------------------------------------------------------------

class TqmtLadderView : public QWidget {
public:
  // The view is a child of the frame and reads the frame's rows, book and flags directly when it
  // paints.
  explicit TqmtLadderView(TFRAMEPriceLadder& aLadder) : QWidget(&aLadder), FLadder(aLadder) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setMinimumSize(240, kHeaderHeight + 8 * kRowHeight);
  }

  // The columns' left edges: own buys, bids, price, asks, own sells.
  std::array<int, 6> Edges() const {
    // The own-order columns take 16% each and the size columns 22% each, and the price takes what
    // is left. A width of 300 gives edges 0, 48, 114, 186, 252 and 300.
    const int w = width();
    const int lOwn = w * 16 / 100, lSize = w * 22 / 100;
    return {0, lOwn, lOwn + lSize, w - lOwn - lSize, w - lOwn, w};
  }

  // -1 means the header. For example, y = 40 gives (40 - 18) / 18 = row 1.
  static int RowAtY(int aY) { return aY < kHeaderHeight ? -1 : (aY - kHeaderHeight) / kRowHeight; }

protected:
  // Paints the header first, then either the status text or one row at a time, and finally the
  // column lines.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(250, 250, 250));
    const auto e = Edges();
    const auto& lRows = FLadder.FRows;
    const TqmtBookView& b = FLadder.FBest;
    p.fillRect(QRect(0, 0, width(), kHeaderHeight), QColor(235, 235, 235));
    p.setPen(QColor(90, 90, 90));
    static const char* kNames[] = {"Buy", "Bids", "Price", "Asks", "Sell"};
    for (int c = 0; c < 5; ++c)
      p.drawText(QRect(e[static_cast<std::size_t>(c)], 0, e[static_cast<std::size_t>(c) + 1] - e[static_cast<std::size_t>(c)], kHeaderHeight),
                 Qt::AlignCenter, kNames[c]);
    p.translate(0, kHeaderHeight);
    // Before the book is live, or with no rows, the ladder area shows the status label's text
    // instead.
    if (!b.Live || lRows.empty()) {
      p.setPen(QColor(120, 120, 120));
      p.drawText(QRect(0, 0, width(), height() - kHeaderHeight), Qt::AlignCenter, FLadder.lblStatus->text());
      return;
    }
    const bool lCumulative = FLadder.chkCumulative->isChecked();
    // Both maximums start at 1, so the bar widths never divide by 0 when every size is 0.
    std::int64_t lMax = 1, lMaxCum = 1;
    for (const auto& r : lRows) {
      lMax = std::max({lMax, r.Bid, r.Ask});
      lMaxCum = std::max({lMaxCum, r.BidCum, r.AskCum});
    }
    const std::int64_t lStep = FLadder.Step();
    const std::int64_t lBestBid = b.Bids.empty() ? 0 : FloorTo(b.Bids.front().Price, lStep);
    const std::int64_t lBestAsk = b.Asks.empty() ? 0 : CeilTo(b.Asks.front().Price, lStep);
    const std::int64_t lLast = FLadder.FLast.load();
    // -1 stands for no last trade yet, and no row has that price.
    const std::int64_t lLastRow = lLast ? FloorTo(lLast, lStep) : -1;
    const int lDecimals = DecimalsOf(lStep);
    QFont lBold = font();
    lBold.setBold(true);
    for (std::size_t i = 0; i < lRows.size(); ++i) {
      const TqmtLadderRow& r = lRows[i];
      const int y = static_cast<int>(i) * kRowHeight;
      auto lCell = [&](int c) { return QRect(e[static_cast<std::size_t>(c)], y, e[static_cast<std::size_t>(c) + 1] - e[static_cast<std::size_t>(c)], kRowHeight); };
      // Rows strictly between the grouped best bid and best ask are shaded as the spread.
      const bool lInSpread = lBestBid && lBestAsk && r.Price > lBestBid && r.Price < lBestAsk;
      if (lInSpread) p.fillRect(QRect(0, y, width(), kRowHeight), QColor(236, 236, 236));
      // Depth behind, the row's size in front, from the price column outwards.
      auto lBar = [&](int c, std::int64_t aCum, std::int64_t aSize, QColor aLight, QColor aStrong, bool aFromRight) {
        const QRect cell = lCell(c).adjusted(1, 2, -1, -2);
        auto lPart = [&](std::int64_t v, std::int64_t m) {
          // A bar's width is its share of the largest value on screen. Bids grow leftward from the
          // price column and asks rightward.
          const int w = static_cast<int>(cell.width() * static_cast<double>(v) / static_cast<double>(m));
          return aFromRight ? QRect(cell.right() - w + 1, cell.top(), w, cell.height()) : QRect(cell.left(), cell.top(), w, cell.height());
        };
        // The depth is drawn first in the light colour, and the row's own size over it in the
        // strong colour.
        if (aCum) p.fillRect(lPart(aCum, lMaxCum), aLight);
        if (aSize) p.fillRect(lPart(aSize, lMax), aStrong);
      };
      lBar(1, r.BidCum, r.Bid, QColor(214, 238, 218), QColor(120, 196, 132), true);
      lBar(3, r.AskCum, r.Ask, QColor(246, 218, 218), QColor(226, 130, 130), false);
      p.setPen(Qt::black);
      p.setFont(font());
      // The Σ box switches the numbers to the depth, while the bars still show both.
      const QString lBid = lCumulative ? SizeText(r.BidCum) : SizeText(r.Bid);
      const QString lAsk = lCumulative ? SizeText(r.AskCum) : SizeText(r.Ask);
      p.drawText(lCell(1).adjusted(2, 0, -3, 0), Qt::AlignRight | Qt::AlignVCenter, lBid);
      p.drawText(lCell(3).adjusted(3, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, lAsk);
      // The price: best bid green, best ask red, the last trade boxed.
      const QRect lPrice = lCell(2);
      if (r.Price == lBestBid) p.fillRect(lPrice, QColor(190, 230, 196));
      if (r.Price == lBestAsk) p.fillRect(lPrice, QColor(242, 196, 196));
      // The last trade's row is boxed and its price drawn in bold, and the font is reset after the
      // price.
      if (r.Price == lLastRow) {
        p.setPen(QPen(QColor(200, 150, 0), 2));
        p.drawRect(lPrice.adjusted(1, 1, -2, -2));
        p.setFont(lBold);
      }
      p.setPen(Qt::black);
      p.drawText(lPrice, Qt::AlignCenter, PriceText(r.Price, lDecimals));
      p.setFont(font());
      // Own orders, their remaining size, on a coloured tag.
      auto lOwn = [&](int c, long double aSize, QColor aColour) {
        if (aSize <= 0) return;
        const QRect cell = lCell(c).adjusted(2, 2, -2, -2);
        p.fillRect(cell, aColour);
        p.setPen(Qt::white);
        p.setFont(lBold);
        p.drawText(cell, Qt::AlignCenter, OwnText(aSize));
        p.setFont(font());
        p.setPen(Qt::black);
      };
      // When the account data is stale, own tags turn grey, because they may no longer match the
      // exchange.
      const bool lUnverified = FLadder.FAccountStale;
      const QColor lBuyColour = lUnverified ? QColor(150, 150, 150) : QColor(40, 140, 60);
      const QColor lSellColour = lUnverified ? QColor(150, 150, 150) : QColor(190, 50, 50);
      // Conditional orders: a dashed, hollow tag at the trigger ("S" for stop), unlike a resting limit.
      auto lTrigger = [&](int c, long double aSize, QColor aColour) {
        if (aSize <= 0) return;
        const QRect cell = lCell(c).adjusted(3, 3, -3, -3);
        p.setPen(QPen(aColour, 1, Qt::DashLine));
        p.drawRect(cell);
        p.setFont(lBold);
        p.drawText(cell, Qt::AlignCenter, "S " + OwnText(aSize));
        p.setFont(font());
        p.setPen(Qt::black);
      };
      // Where both wait at one price, the resting order's tag is drawn.
      if (r.MyBuy > 0)
        lOwn(0, r.MyBuy, lBuyColour);
      else
        lTrigger(0, r.MyBuyStop, lBuyColour);
      // Sells follow the same rule: a resting sell hides a conditional sell at the same row.
      if (r.MySell > 0)
        lOwn(4, r.MySell, lSellColour);
      else
        lTrigger(4, r.MySellStop, lSellColour);
      p.setPen(QColor(228, 228, 228));
      p.drawLine(0, y + kRowHeight - 1, width(), y + kRowHeight - 1);
    }
    p.setPen(QColor(200, 200, 200));
    // The column lines start at -kHeaderHeight because the painter is still shifted down by the
    // header.
    for (int c = 1; c < 5; ++c) p.drawLine(e[static_cast<std::size_t>(c)], -kHeaderHeight, e[static_cast<std::size_t>(c)], height());
  }

  // A left click becomes a Click on the row and column under the mouse. Holding Ctrl asks for a
  // stop order instead of a limit order.
  void mousePressEvent(QMouseEvent* aEvent) override {
    setFocus();
    if (aEvent->button() != Qt::LeftButton) return;
    const int lRow = RowAtY(static_cast<int>(aEvent->position().y()));
    const auto lColumn = FLadder.ColumnAt(static_cast<int>(aEvent->position().x()));
    const bool lStop = aEvent->modifiers() & Qt::ControlModifier;
    UIAction([&] { FLadder.Click(lRow, lColumn, lStop); });
  }

  void wheelEvent(QWheelEvent* aEvent) override {
    // One wheel notch (120) scrolls three rows, and rolling the wheel up shows higher prices.
    const int lNotches = aEvent->angleDelta().y() / 120;
    if (lNotches) FLadder.Scroll(-3 * lNotches);
    aEvent->accept();
  }

  void keyPressEvent(QKeyEvent* aEvent) override {
    switch (aEvent->key()) {
      case Qt::Key_Space:
      // Space and Home both centre the market.
      case Qt::Key_Home: FLadder.Centre(); break;
      case Qt::Key_Up: FLadder.Scroll(-1); break;
      case Qt::Key_Down: FLadder.Scroll(1); break;
      // A page is VisibleRows, which counts a partly shown bottom row.
      case Qt::Key_PageUp: FLadder.Scroll(-FLadder.VisibleRows()); break;
      case Qt::Key_PageDown: FLadder.Scroll(FLadder.VisibleRows()); break;
      default: QWidget::keyPressEvent(aEvent); return;
    }
    aEvent->accept();
  }

  // A new height changes the row count, so the rows are rebuilt.
  void resizeEvent(QResizeEvent*) override { FLadder.Refresh(); }

  void mouseMoveEvent(QMouseEvent* aEvent) override {
    const int lRow = RowAtY(static_cast<int>(aEvent->position().y()));
    const auto& lRows = FLadder.FRows;
    // The header and the area below the last row show no tooltip.
    if (lRow < 0 || lRow >= static_cast<int>(lRows.size())) return setToolTip(QString());
    const TqmtLadderRow& r = lRows[static_cast<std::size_t>(lRow)];
    const int lDecimals = DecimalsOf(FLadder.Step());
    setToolTip(QString("%1\nBids %2, depth %3\nAsks %4, depth %5")
                   .arg(PriceText(r.Price, lDecimals), SizeText(r.Bid), SizeText(r.BidCum), SizeText(r.Ask), SizeText(r.AskCum)));
  }

private:
  TFRAMEPriceLadder& FLadder;
};

// ---- the frame ---------------------------------------------------------------------------------------

TFRAMEPriceLadder::TFRAMEPriceLadder(const std::string& aSymbol, TFRAMETradeBar& aBar, QWidget* aParent)
    : TFRAMEBase(aParent), FSymbol(aSymbol), FBar(aBar) {
  setObjectName("FRAMEPriceLadder");
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->setSpacing(2);
  auto* lHead = new QHBoxLayout();
  lHead->setContentsMargins(2, 2, 2, 0);
  cboGrouping = new QComboBox(this);
  // Each entry carries its tick count as item data, which SetGrouping and findData use.
  for (int g : kGroupings) cboGrouping->addItem(g == 1 ? QString("1 tick") : QString("%1 ticks").arg(g), g);
  cboGrouping->setToolTip("Ticks per row");
  btnCentre = new QToolButton(this);
  btnCentre->setText("Centre");
  btnCentre->setToolTip("The market in the middle (Space)");
  chkConfirm = new QCheckBox("Confirm", this);
  chkConfirm->setToolTip("Ask before a click places an order");
  chkCumulative = new QCheckBox("Σ", this);
  chkCumulative->setToolTip("Show the depth from the best price instead of each row's size");
  lHead->addWidget(cboGrouping);
  lHead->addWidget(btnCentre);
  lHead->addWidget(chkConfirm);
  lHead->addWidget(chkCumulative);
  lHead->addStretch(1);
  lLayout->addLayout(lHead);
  lblStatus = new QLabel("waiting for the book", this);
  lblStatus->setContentsMargins(4, 0, 4, 0);
  lLayout->addWidget(lblStatus);
  FView = new TqmtLadderView(*this);
  lLayout->addWidget(FView, 1);

  TqmtIniFile& s = GetTraderSettings();
  chkConfirm->setChecked(s.ReadBool("Ladder", "Confirm", true));
  chkCumulative->setChecked(s.ReadBool("Ladder", "Cumulative", false));
  const int lGrouping = s.ReadInteger(TraderMarketSection(FSymbol + ".Ladder"), "Grouping", 1);
  // A stored grouping that is not in kGroupings falls back to 1.
  FGrouping = std::find(std::begin(kGroupings), std::end(kGroupings), lGrouping) != std::end(kGroupings) ? lGrouping : 1;
  cboGrouping->setCurrentIndex(cboGrouping->findData(FGrouping));
  // A change of grouping goes through UIAction. SetGrouping writes the setting and re-centres.
  connect(cboGrouping, &QComboBox::currentIndexChanged, this,
          [this](int) { UIAction([&] { SetGrouping(cboGrouping->currentData().toInt()); }); });
  connect(btnCentre, &QToolButton::clicked, this, [this] { Centre(); });
  // These two choices are shared by every ladder, while the grouping is stored per symbol.
  connect(chkConfirm, &QCheckBox::toggled, this, [](bool on) { GetTraderSettings().WriteBool("Ladder", "Confirm", on); });
  connect(chkCumulative, &QCheckBox::toggled, this, [this](bool on) {
    GetTraderSettings().WriteBool("Ladder", "Cumulative", on);
    FView->update();
  });

  // The book and the trades come only from the Binance client. Without one, FHold stays empty and
  // the status says so.
  if (auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient())) {
    FHold = c->HoldOrderBook(FSymbol);
    // OnTradeEvent is the trade listener. It stores each trade of this symbol in FLast.
    FTradeListening = c->ListenTrade({this, &TFRAMEPriceLadder::OnTradeEvent});
  }
  // The timer ticks every 100 ms.
  FTimer.setInterval(100);
  connect(&FTimer, &QTimer::timeout, this, [this] {
    // The orders five times a second, the book whenever it changed.
    if (++FTicks % 2 == 0) ReadOrders();
    // The book is rebuilt when it has no hold, when its version moved, or on each even tick, when
    // the orders were re-read.
    if (!FHold || FHold->Version() != FSeen || FTicks % 2 == 0) Refresh();
  });
  FTimer.start();
}

// The timer is stopped first, so that no refresh runs while the frame is being torn down.
TFRAMEPriceLadder::~TFRAMEPriceLadder() {
  FTimer.stop();
  FTradeListening.Reset();  // waits for a running notification
}

// Stores the last trade price in units. FLast is atomic, so paintEvent can load it whenever it
// runs.
void TFRAMEPriceLadder::OnTradeEvent(TObject*, const TqmtTraderTrade& aTrade) {
  if (aTrade.Symbol() != FSymbol) return;
  FLast.store(ToUnits(aTrade.Price()), std::memory_order_relaxed);
}

// Returns the symbol's price step in units. When the symbol has no positive step, the step is
// taken from the gaps in the book.
std::int64_t TFRAMEPriceLadder::TickUnits() const {
  if (TqmtTraderClient* c = GetTraderClient())
    if (TqmtTraderSymbol* s = c->Broker().Symbols().GetSymbol(FSymbol); s && s->PriceStep() > 0) return ToUnits(s->PriceStep());
  // Not known (yet): the finest step the book's prices share.
  std::int64_t g = 0;
  // Takes the gcd of the gaps between neighbouring levels, up to the first 50 per side. For
  // example, gaps of 0.02 and 0.03 give 0.01. An empty book gives 0.
  for (const auto* lSide : {&FBook.Bids, &FBook.Asks})
    for (std::size_t i = 1; i < lSide->size() && i < 50; ++i) g = std::gcd(g, std::llabs((*lSide)[i].Price - (*lSide)[i - 1].Price));
  return g;
}

// Counts a partly shown row as well, and never fewer than 1. A height of 200 gives 182 / 18 + 1 =
// 11.
int TFRAMEPriceLadder::VisibleRows() const { return std::max(1, (FView->height() - kHeaderHeight) / kRowHeight + 1); }

// Only groupings in kGroupings are taken. The combo is updated only when the change did not come
// from it.
void TFRAMEPriceLadder::SetGrouping(int aTicks) {
  if (std::find(std::begin(kGroupings), std::end(kGroupings), aTicks) == std::end(kGroupings)) return;
  FGrouping = aTicks;
  GetTraderSettings().WriteInteger(TraderMarketSection(FSymbol + ".Ladder"), "Grouping", aTicks);
  if (cboGrouping->currentData().toInt() != aTicks) cboGrouping->setCurrentIndex(cboGrouping->findData(aTicks));
  FTop = 0;  // centred again at the new step
  Refresh();
}

// Centring also clears the scrolled flag, so the view follows the market again.
void TFRAMEPriceLadder::Centre() {
  FTop = 0;
  FScrolled = false;
  Refresh();
}

// Does nothing before the first placement (FTop 0) or while the step is unknown.
void TFRAMEPriceLadder::Scroll(int aRows) {
  if (FTop == 0 || Step() == 0) return;
  FScrolled = true;
  FTop -= static_cast<std::int64_t>(aRows) * Step();
  // This keeps the bottom row at one step or more. With 11 rows, FTop is at least 11 steps, so the
  // bottom is FTop minus 10 steps, which is at least 1 step.
  FTop = std::max(FTop, Step() * VisibleRows());  // never below a price of 0 at the bottom
  Refresh();
}

// The row whose price equals aPrice exactly, or -1 when none does.
int TFRAMEPriceLadder::RowOf(std::int64_t aPrice) const {
  for (std::size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].Price == aPrice) return static_cast<int>(i);
  return -1;
}

QWidget* TFRAMEPriceLadder::RowsView() const { return FView; }

// Anything right of the last edge counts as the own-sell column.
TFRAMEPriceLadder::TColumn TFRAMEPriceLadder::ColumnAt(int aX) const {
  const auto e = FView->Edges();
  for (int c = 0; c < 5; ++c)
    if (aX < e[static_cast<std::size_t>(c) + 1]) return static_cast<TColumn>(c);
  return TColumn::MySell;
}

// Rebuilds the list of own orders from the open orders of this symbol. Refresh places them on
// rows.
void TFRAMEPriceLadder::ReadOrders() {
  FOwn.clear();
  for (const auto& o : GetTraderDataOrders().OpenOrders(FSymbol)) {
    // A stop or take-profit waits at its trigger until it fires: shown there, unlike a resting limit;
    // so does a leg of an order list still pending (not on the book until its entry fills).
    const bool lConditional = o.StopPrice > 0 || o.Status == "PENDING_NEW";
    // A conditional order is placed at its trigger, and a resting one at its limit price. One with
    // no positive price is skipped.
    const long double lPrice = lConditional ? o.StopPrice : o.Price;
    if (lPrice <= 0) continue;
    // Any side other than "SELL" is taken as a buy. The remaining size is never negative.
    FOwn.push_back({ToUnits(lPrice), o.Side != "SELL", std::max<long double>(0, o.Size - o.Filled), o.Id, lConditional});
  }
}

// Reads the best prices, derives the tick if it is unknown, places or keeps the view, copies the
// visible part of the book, groups it and adds own orders. The label and the view are updated
// every time.
void TFRAMEPriceLadder::Refresh() {
  // The tick is derived once and kept. It stays 0, and is retried on each refresh, until it is
  // known.
  if (!FTick) FTick = TickUnits();
  const int lCount = VisibleRows();
  FBest = TqmtBookView();
  // Without a held book, FBest stays empty and not live, and the else branch below clears the
  // rows.
  if (FHold) {
    // The best prices first (two levels' copy): where the market is, and the spread.
    FHold->Read(FBest, 1);
    FSeen = FBest.Version;
  }
  // With the tick still unknown, 50 levels are copied so that TickUnits can derive it from the
  // gaps between them.
  if (!FTick && FHold) {
    FHold->Read(FBook, 50);
    FTick = TickUnits();
  }
  const std::int64_t lStep = Step();
  const bool lBid = !FBest.Bids.empty(), lAsk = !FBest.Asks.empty();
  // A live book, a known step and at least one side are all needed to lay out any rows.
  if (FBest.Live && lStep && (lBid || lAsk)) {
    // With one side empty, the other side's best price stands in for both, so the centring still
    // has a price.
    const std::int64_t lBestBid = lBid ? FBest.Bids[0].Price : FBest.Asks[0].Price;
    const std::int64_t lBestAsk = lAsk ? FBest.Asks[0].Price : FBest.Bids[0].Price;
    const std::int64_t lBottom = FTop - (lCount - 1) * lStep;
    // Placed once, then left alone while the market moves inside the view. Unless the user scrolled
    // away, a best price that leaves the view brings the market back to the middle; scrolled, only
    // a market gone from the view entirely does (the ladder would show an empty book otherwise).
    const bool lGone = lBestAsk < lBottom || lBestBid > FTop;
    // lGone means the whole spread lies outside the view, and lEdge means either best price does.
    const bool lEdge = lBestBid < lBottom || lBestAsk > FTop;
    if (FTop == 0 || lGone || (!FScrolled && lEdge)) {
      const std::int64_t lMid = (lBestBid + lBestAsk) / 2;
      // The centre is floored to the step, and half the rows go above it. For example, with step
      // 1, a mid of 1000 and 11 rows, the top is 1005 and 1000 is row 5. The top never goes below
      // step × count, the same floor Scroll keeps.
      FTop = std::max(FloorTo(lMid, lStep) + (lCount / 2) * lStep, lStep * lCount);
    }
    // Only the visible range is copied (and what lies between it and the best prices, for the depth).
    FHold->Read(FBook, 0, FTop - (lCount - 1) * lStep, FTop);
    // The range copied runs from the bottom row to the top row. GroupLadder then folds it into
    // rows.
    GroupLadder(FBook, lStep, FTop, lCount, FRows);
  } else {
    // The rows are cleared so the view paints the status text. FBook keeps the best prices.
    FBook = FBest;
    FRows.clear();
  }
  for (const TOwn& o : FOwn) {
    if (!lStep || FRows.empty()) break;
    // Own buys are floored and own sells ceiled, matching how GroupLadder groups bids and asks. An
    // order therefore lands in the row where its side of the book is drawn.
    const std::int64_t lRow = o.Buy ? FloorTo(o.Price, lStep) : CeilTo(o.Price, lStep);
    const int i = RowOf(lRow);
    // An order outside the visible rows is not shown.
    if (i < 0) continue;
    TqmtLadderRow& r = FRows[static_cast<std::size_t>(i)];
    if (o.Conditional)
      (o.Buy ? r.MyBuyStop : r.MySellStop) += o.Left;
    else
      (o.Buy ? r.MyBuy : r.MySell) += o.Left;
    (o.Buy ? r.MyBuyIds : r.MySellIds).push_back(o.Id);
  }
  ShowStatus();
  FView->update();
}

// Picks one status text. Stale comes first, then no hold, not live, one side empty, and finally
// the spread once the tick is known. Suffixes and the red prefix are added after that.
void TFRAMEPriceLadder::ShowStatus() {
  QString lText;
  if (FStale)
    lText = "not live since " + FStaleSince;
  else if (!FHold)
    lText = "no order book without a sign-in";
  else if (!FBest.Live)
    lText = FBest.Version == 0 ? "waiting for the book" : "resynchronising";
  else if (FBest.Bids.empty() || FBest.Asks.empty())
    lText = "one side of the book is empty";
  else if (FTick) {
    // The spread in the book's own terms, whatever the grouping.
    const std::int64_t lBid = FBest.Bids[0].Price, lAsk = FBest.Asks[0].Price, lTicks = (lAsk - lBid) / FTick;
    // The spread is measured in basis points of the mid price. For example, bid 2500.00 and ask
    // 2500.50 with a 0.01 tick give 50 ticks and 2 × 0.5 / 5000.5 × 10000 ≈ 2.0 bp.
    const double lBp = 2.0 * static_cast<double>(lAsk - lBid) / static_cast<double>(lAsk + lBid) * 10000.0;
    lText = QString("Spread %1 tick%2 · %3 bp").arg(lTicks).arg(lTicks == 1 ? "" : "s").arg(lBp, 0, 'f', 1);
  }
  // The book's problem is only shown while the book is not live.
  if (!FBest.Problem.empty() && !FBest.Live) lText += " (" + QString::fromStdString(FBest.Problem) + ")";
  if (FAccountStale) lText += (lText.isEmpty() ? "" : " · ") + QString("your orders not verified");
  // An unprotected alarm goes in front of everything else and turns the label white on red.
  if (!FUnprotected.empty()) lText = "UNPROTECTED: " + QString::fromStdString(FUnprotected) + (lText.isEmpty() ? "" : " · ") + lText;
  lblStatus->setStyleSheet(FUnprotected.empty() ? QString() : QString("color: white; background: #c0161c; font-weight: bold;"));
  lblStatus->setText(lText);
}

// Takes the alarm text for this symbol only. An unchanged text does not redraw the status.
void TFRAMEPriceLadder::SetUnprotected(const std::map<std::string, std::string>& aAlarms) {
  const auto lIt = aAlarms.find(FSymbol);
  const std::string lWhy = lIt == aAlarms.end() ? std::string() : lIt->second;
  if (lWhy == FUnprotected) return;
  FUnprotected = lWhy;
  ShowStatus();
}

// A click on an own-order column that holds own orders cancels all of them at that row, resting
// and conditional alike. Otherwise, a click on either buy column buys and one on either sell
// column sells, at the row's price.
void TFRAMEPriceLadder::Click(int aRow, TColumn aColumn, bool aStop) {
  if (aRow < 0 || aRow >= static_cast<int>(FRows.size())) return;
  const TqmtLadderRow& r = FRows[static_cast<std::size_t>(aRow)];
  // One's own orders there: cancelled.
  static const std::vector<std::string> kNone;
  // The bid, price and ask columns have no ids, so a click there never cancels.
  const std::vector<std::string>& lIds = aColumn == TColumn::MyBuy ? r.MyBuyIds : aColumn == TColumn::MySell ? r.MySellIds : kNone;
  if (!lIds.empty()) {
    TqmtTraderClient* c = GetTraderClient();
    if (!c) return;
    // One cancel is sent per order id, and a single message reports them all.
    for (const std::string& lId : lIds) c->SubmitCancel(FSymbol, lId);
    std::string lWhat = lIds.size() == 1 ? "order " + lIds[0] : std::to_string(lIds.size()) + " orders";
    ReportUIMessage("Cancel sent: " + FSymbol + " " + lWhat + " at " + BookUnitsText(r.Price));
    return;
  }
  // A click on the price column places nothing.
  if (aColumn == TColumn::Price) return;
  const bool lBuy = aColumn == TColumn::MyBuy || aColumn == TColumn::Bids;
  // The row's price is converted from units back to a number. The trade bar then places the order,
  // asking first when Confirm is checked.
  FBar.PlaceAtPrice(lBuy ? tbosBuy : tbosSell, aStop, static_cast<long double>(r.Price) / kUnit, chkConfirm->isChecked());
}

// The tooltip gives the reason, and the view is redrawn so the own-order tags change colour.
void TFRAMEPriceLadder::SetAccountStale(bool aStale, const QString& aWhy) {
  FAccountStale = aStale;
  lblStatus->setToolTip(aStale ? "The account is " + aWhy : QString());
  ShowStatus();
  FView->update();
}

// Marks the book as not live since aSince. This message takes precedence over every other status
// text.
void TFRAMEPriceLadder::SetStale(bool aStale, const QString& aSince) {
  FStale = aStale;
  FStaleSince = aSince;
  ShowStatus();
}
