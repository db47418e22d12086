// The only source that includes the chart library's header (it is slow to compile).
#include "qmtTraderChart.h"

#include <qcustomplot.h>

#include <QActionGroup>
#include <QMenu>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qmtSystem.h"
#include "qmtTraderClient.h"
#include "qmtTradeBar.h"
#include "qmtTraderData_Orders.h"
#include "qmtTraderData_Position.h"
#include "qmtTraderHelpers.h"
#include "qmtTraderSettings.h"
#include "qmtUIApplication.h"
#include "qmtTraderData.h"

#include <QComboBox>
#include <QLabel>
#include <chrono>

namespace {

// The full series FPriceAll and FVolumeAll keep 24 hours back from the newest point, and TrimFull
// also caps each at kKeepPoints entries.
constexpr double kKeepSeconds = 24 * 3600;  // the full series' reach before their newest point
constexpr std::size_t kKeepPoints = 200000;

// About six labels on any window: seconds on short ones, minutes, hours, then days.
class TTimeTicker : public QCPAxisTickerDateTime {
protected:
  double getTickStep(const QCPRange& aRange) override {
    static const double kSteps[] = {1,    2,    5,     10,    15,    30,    60,    120,    300,    600,
                                    900,  1800, 3600,  7200,  10800, 21600, 43200, 86400,  172800, 604800};
    const double lWanted = aRange.size() / 6;
    double lStep = kSteps[std::size(kSteps) - 1];
    for (double k : kSteps)
      if (k >= lWanted) {
        lStep = k;
        break;
      }
    // Choosing the format: for example, a 300 s window wants 50 s per label, so 60 s is chosen and
    // shows hh:mm; steps under a minute show seconds, a range over a day adds the date, and day
    // steps show the date only.
    setDateTimeFormat(lStep < 60 ? "hh:mm:ss" : lStep < 86400 ? (aRange.size() > 86400 ? "dd.MM hh:mm" : "hh:mm") : "dd.MM");
    return lStep;
  }
  // No minor ticks between the labels.
  int getSubTickCount(double) override { return 0; }
};

// The volume's scale on the right: 0, half and the highest bar, in the lowest fifth where the bars are.
class TVolumeTicker : public QCPAxisTicker {
public:
  // Set by DoAfterBatch to the highest visible volume bar.
  double Top = 0;

protected:
  // Only three ticks, at 0, half and Top; while Top is 0 the axis has none.
  QVector<double> createTickVector(double, const QCPRange&) override {
    if (Top <= 0) return {};
    return {0, Top / 2, Top};
  }
  QVector<double> createSubTickVector(int, const QVector<double>&) override { return {}; }
};

// UTC milliseconds as the chart's keys (local wall-clock seconds) and back.
double LocalOffset() {
  // The chart key for now minus UTC seconds for now; this is the offset that every history
  // timestamp gets added to.
  const std::int64_t lNow = UnixNowMs();
  return ChartTime(TraderMillisecondsToDateTime(std::to_string(lNow))) - static_cast<double>(lNow) / 1000.0;
}

}  // namespace

// Converts days since the TDateTime epoch into seconds since the Unix epoch with no zone shift, so
// a local time stays local.
double ChartTime(TDateTime aDateTime) { return (aDateTime - 25569.0) * 86400.0; }

// ---- the queue between the listeners and the UI thread ---------------------------------------------

struct TFRAMEBaseChart::TLink {
  // Guards Frame, Queue and Posted between the stream threads and the user interface's thread.
  std::mutex Lock;
  TFRAMEBaseChart* Frame = nullptr;  // cut by StopChartData
  // Items waiting for the user interface's thread, in the order they arrived.
  std::vector<TqmtChartItem> Queue;
  bool Posted = false;  // a drain is asked for and has not taken the queue yet
};

// The link is shared so that Poster's callables, which may outlive the frame, hold only a weak
// pointer to it.
TFRAMEBaseChart::TFRAMEBaseChart(QWidget* aParent) : TFRAMEBase(aParent), FLink(std::make_shared<TLink>()) {
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->setSpacing(0);
  chart = new QCustomPlot(this);
  chart->setObjectName("chart");
  chart->setNoAntialiasingOnDrag(true);
  lLayout->addWidget(chart, 1);
  FLink->Frame = this;
  // Single shot at 50 ms: items that arrive after the first request for a drain join the same
  // batch.
  FTimer.setSingleShot(true);
  FTimer.setInterval(50);
  connect(&FTimer, &QTimer::timeout, this, &TFRAMEBaseChart::DrainChartData);
}

// Cuts the link so that no listener or reply can queue into a frame being destroyed.
TFRAMEBaseChart::~TFRAMEBaseChart() { StopChartData(); }

void TFRAMEBaseChart::StopChartData() {
  // With Frame cleared under the lock, every later AddChartData and Poster call drops its item,
  // and items already queued are discarded.
  std::lock_guard lGuard(FLink->Lock);
  FLink->Frame = nullptr;
  FLink->Queue.clear();
  FTimer.stop();
}

void TFRAMEBaseChart::AddChartData(TqmtChartItem&& aItem) {
  std::lock_guard lGuard(FLink->Lock);
  if (!FLink->Frame) return;
  FLink->Queue.push_back(std::move(aItem));
  // Only the first item after a drain posts ArmDrain; later ones just append, so a burst costs one
  // queued call.
  if (FLink->Posted) return;
  FLink->Posted = true;
  // Queued so that ArmDrain runs on the frame's own thread, because a QTimer must be started from
  // the thread it lives in.
  QMetaObject::invokeMethod(this, &TFRAMEBaseChart::ArmDrain, Qt::QueuedConnection);
}

// History replies hold this instead of the frame: once the link is gone the weak pointer fails,
// and a null Frame means StopChartData has run.
std::function<void(TqmtChartItem&&)> TFRAMEBaseChart::Poster() const {
  return [lLink = std::weak_ptr<TLink>(FLink)](TqmtChartItem&& aItem) {
    std::shared_ptr<TLink> l = lLink.lock();
    if (!l) return;
    std::lock_guard lGuard(l->Lock);
    if (!l->Frame) return;  // cut: the frame is going or gone
    l->Queue.push_back(std::move(aItem));
    if (l->Posted) return;
    l->Posted = true;
    // The call is made while the lock is still held, so Frame cannot be cut between the check and
    // its use.
    QMetaObject::invokeMethod(l->Frame, &TFRAMEBaseChart::ArmDrain, Qt::QueuedConnection);
  };
}

void TFRAMEBaseChart::ArmDrain() {
  // A timer already running is not restarted, so a steady flow of items cannot push the drain
  // further than 50 ms from the first request.
  if (!FTimer.isActive()) FTimer.start();
}

void TFRAMEBaseChart::DrainChartData() {
  // Stopped first because SetStale also calls DrainChartData directly, not only the timer.
  FTimer.stop();
  {
    std::lock_guard lGuard(FLink->Lock);
    // The whole queue is taken in one swap under the lock; clearing Posted lets the next item post
    // a new drain.
    FBatch.swap(FLink->Queue);
    FLink->Posted = false;
  }
  if (FBatch.empty()) return;
  // Counters kept for inspection: drains that had items, and the largest batch seen.
  ++FBatches;
  FMaxBatch = std::max(FMaxBatch, FBatch.size());
  for (const TqmtChartItem& lItem : FBatch) {
    // A failing item is reported and skipped; the rest of the batch still applies.
    try {
      DoChartData(lItem);
    } catch (const std::exception& e) {
      ReportUIException(e.what());
    }
  }
  FBatch.clear();
  // FChanged is set only by EndUpdate, so a batch that changed nothing neither refits the axes nor
  // replots.
  if (FChanged) {
    FChanged = false;
    DoAfterBatch();
    chart->replot(QCustomPlot::rpQueuedReplot);
  }
}

// Repaints at once instead of at the next event loop pass as the queued replots do.
void TFRAMEBaseChart::ReplotNow() { chart->replot(QCustomPlot::rpImmediateRefresh); }

// Pairs with EndUpdate around each change; with nested pairs, only the outermost EndUpdate marks
// the batch as changed.
void TFRAMEBaseChart::BeginUpdate() { ++FUpdating; }

void TFRAMEBaseChart::EndUpdate() {
  if (--FUpdating == 0) FChanged = true;  // one replot for the whole batch
}

// ---- the ticker chart --------------------------------------------------------------------------

TFRAMEChartTicker::TFRAMEChartTicker(const std::string& aSymbol, QWidget* aParent)
    : TFRAMEBaseChart(aParent), FSymbol(aSymbol) {
  setObjectName("FRAMEChartTicker");
  // Measured once and used for every history key, so all keys stay on the same scale.
  FOffset = LocalOffset();
  barChartTicker = new QToolBar(this);
  barChartTicker->setObjectName("barChartTicker");
  barChartTicker->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The toolbar goes above the chart inside the QVBoxLayout that TFRAMEBaseChart's constructor set
  // on the frame.
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, barChartTicker);
  auto lButton = [this](const char* aCaption) {
    QAction* a = barChartTicker->addAction(aCaption);
    a->setCheckable(true);
    return a;
  };
  btnView30sec = lButton("30s");
  btnView1min = lButton("1min");
  btnView5min = lButton("5min");
  btnView15min = lButton("15min");
  btnView30min = lButton("30min");
  btnView1hour = lButton("1hour");
  btnViewAll = lButton("All");
  barChartTicker->addSeparator();
  btnTrades = lButton("Trades");
  btnVolume = lButton("Volume");
  barChartTicker->addSeparator();
  btnBookDepth = lButton("Book");
  btnBookDepth5 = lButton("5");
  btnBookDepth10 = lButton("10");
  btnBookDepth20 = lButton("20");
  btnBookDepthSum = lButton("Sum");
  // The 5-minute window and five book levels start checked.
  btnView5min->setChecked(true);
  btnBookDepth5->setChecked(true);

  // Pressing a button changes nothing by itself: the handlers set the pressed states.
  auto lOn = [this](QAction* a, auto aHandler) {
    connect(a, &QAction::triggered, this, [this, a, aHandler] {
      // A checkable action has already toggled itself before triggered fires; this undoes the
      // toggle.
      a->setChecked(!a->isChecked());
      UIAction([&] { aHandler(); });
    });
  };
  // `s = s` copies the structured binding into the lambda, because C++17 lambdas cannot capture
  // structured bindings directly.
  for (auto [a, s] : ViewButtons()) lOn(a, [this, s = s] { SetView(s); });
  for (auto [a, l] : LevelButtons()) lOn(a, [this, l = l] { SetBookDepthLevel(l); });
  lOn(btnBookDepth, [this] { btnBookDepthClick(); });
  lOn(btnTrades, [this] { btnTradesClick(); });
  lOn(btnVolume, [this] { btnVolumeClick(); });

  // Axes: time at the bottom, prices on the left ("#,##0.0000"), book and trade lengths on the top
  // axis over the leftmost fifth, volume on the right axis over the lowest fifth.
  chart->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  // The time axis keeps about six labels at any zoom.
  auto lTicker = QSharedPointer<TTimeTicker>::create();
  lTicker->setDateTimeSpec(Qt::UTC);  // the keys are local wall-clock seconds already
  chart->xAxis->setTicker(lTicker);
  // Four decimals on the price axis; LastPriceTag and ReadOut use the same precision.
  chart->yAxis->setNumberFormat("f");
  chart->yAxis->setNumberPrecision(4);
  chart->xAxis2->setVisible(false);
  chart->yAxis2->setVisible(false);
  chart->xAxis2->grid()->setVisible(false);
  chart->yAxis2->grid()->setVisible(false);
  chart->legend->setVisible(false);

  seriesPrice = chart->addGraph(chart->xAxis, chart->yAxis);
  // Each price holds flat until the next point, so the line steps instead of sloping between
  // ticks.
  seriesPrice->setLineStyle(QCPGraph::lsStepLeft);
  seriesPrice->setPen(QPen(QColor(0, 0, 255), 1));
  auto lBars = [this](QCPAxis* aKey, QCPAxis* aValue, QColor aColour, QCPBars::WidthType aType, double aWidth) {
    auto* b = new QCPBars(aKey, aValue);
    // Bars are axis-aligned rectangles: antialiasing only blurs their edges and costs most of a
    // replot with an hour of volume bars.
    b->setAntialiased(false);
    b->setAntialiasedFill(false);
    b->setPen(Qt::NoPen);
    b->setBrush(aColour);
    b->setWidthType(aType);
    b->setWidth(aWidth);
    // Every bar series starts hidden until its button turns it on.
    b->setVisible(false);
    return b;
  };
  // The book's bars as wide as its price step (set with each book), bids green, asks red; the trades'
  // profile on a length axis of its own, so that a deep book does not squeeze it; buy volume green over
  // the whole volume, whose rest (the sells) shows red.
  seriesBookBid = lBars(chart->yAxis, chart->xAxis2, QColor(0, 150, 60, 170), QCPBars::wtPlotCoords, 1);
  seriesBookAsk = lBars(chart->yAxis, chart->xAxis2, QColor(210, 40, 40, 170), QCPBars::wtPlotCoords, 1);
  // An extra top axis so the profile keeps its own scale; it stays hidden.
  FProfileAxis = chart->axisRect()->addAxis(QCPAxis::atTop);
  FProfileAxis->setVisible(false);
  // Both profile layers are 6 pixels thick whatever the price scale; the buy layer, added after
  // the total, is drawn over it.
  seriesTrades = lBars(chart->yAxis, FProfileAxis, QColor(210, 40, 40, 120), QCPBars::wtAbsolute, 6);
  seriesTradesBuy = lBars(chart->yAxis, FProfileAxis, QColor(0, 150, 60, 150), QCPBars::wtAbsolute, 6);
  // Keyed on time with a width of 1 plot unit, one second, to match the per-second bars of
  // DoChartTrade; DoCandleView widens them to the candle interval.
  seriesVolume = lBars(chart->xAxis, chart->yAxis2, QColor(236, 160, 160), QCPBars::wtPlotCoords, 1.0);
  seriesVolumeBuy = lBars(chart->xAxis, chart->yAxis2, QColor(130, 200, 150), QCPBars::wtPlotCoords, 1.0);
  auto lVolumeTicker = QSharedPointer<TVolumeTicker>::create();
  // DoAfterBatch reaches this ticker with a static_cast, so it must remain a TVolumeTicker.
  chart->yAxis2->setTicker(lVolumeTicker);
  chart->yAxis2->setNumberFormat("g");
  chart->yAxis2->setNumberPrecision(3);
  chart->yAxis2->setTickLabelColor(QColor(90, 90, 90));
  // Hidden until SetCandles(true) swaps it in for the line.
  seriesCandles = new QCPFinancial(chart->xAxis, chart->yAxis);
  seriesCandles->setChartStyle(QCPFinancial::csCandlestick);
  seriesCandles->setTwoColored(true);
  seriesCandles->setBrushPositive(QColor(0, 150, 60));
  seriesCandles->setBrushNegative(QColor(210, 40, 40));
  seriesCandles->setPenPositive(QPen(QColor(0, 110, 40)));
  seriesCandles->setPenNegative(QPen(QColor(160, 20, 20)));
  seriesCandles->setVisible(false);
  // Axis-aligned bodies and wicks: antialiasing only blurs them, and costs most of a replot.
  seriesCandles->setAntialiased(false);
  // The last price on the price axis's side, the crosshair and its reading.
  FPriceTag = new QCPItemText(chart);
  FPriceTag->setClipToAxisRect(false);
  FPriceTag->position->setTypeX(QCPItemPosition::ptAxisRectRatio);
  FPriceTag->position->setTypeY(QCPItemPosition::ptPlotCoords);
  FPriceTag->setPositionAlignment(Qt::AlignRight | Qt::AlignVCenter);
  FPriceTag->setColor(Qt::white);
  FPriceTag->setBrush(QColor(30, 60, 200));
  FPriceTag->setPadding(QMargins(3, 1, 3, 1));
  FPriceTag->setVisible(false);
  // Both lines pass through two points in plot coordinates set by ShowCrosshair, one vertical and
  // one horizontal.
  FCrossX = new QCPItemStraightLine(chart);
  FCrossY = new QCPItemStraightLine(chart);
  for (auto* l : {FCrossX, FCrossY}) {
    l->setPen(QPen(QColor(120, 120, 120), 1, Qt::DotLine));
    l->setVisible(false);
    l->setSelectable(false);
  }
  FCrossText = new QCPItemText(chart);
  // The reading sits at 1% in from the top-left corner of the plot area.
  FCrossText->position->setType(QCPItemPosition::ptAxisRectRatio);
  FCrossText->position->setCoords(0.01, 0.01);
  FCrossText->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
  FCrossText->setBrush(QColor(255, 255, 255, 220));
  FCrossText->setPadding(QMargins(3, 1, 3, 1));
  FCrossText->setTextAlignment(Qt::AlignLeft);
  FCrossText->setVisible(false);
  // Wheel zooms time, a drag pans it, a double-click goes back to the newest data.
  chart->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  chart->axisRect()->setRangeDrag(Qt::Horizontal);
  chart->axisRect()->setRangeZoom(Qt::Horizontal);
  // Any wheel zoom stops following, so DoAfterBatch stops resetting the time range.
  connect(chart, &QCustomPlot::mouseWheel, this, [this](QWheelEvent*) { FFollow = false; });
  connect(chart, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) {
    // Only a drag with the left button stops following; a plain move just updates the crosshair.
    if (e->buttons() & Qt::LeftButton) FFollow = false;
    ShowCrosshair(e->position());
  });
  // A double-click resumes following the newest data.
  connect(chart, &QCustomPlot::mouseDoubleClick, this, [this](QMouseEvent*) { SetFollowing(true); });
  connect(chart, &QCustomPlot::mousePress, this, [this](QMouseEvent* e) {
    // Only a right-click inside the plot area opens a menu; it offers alerts at the price under
    // the pointer and deletes itself when closed.
    if (e->button() != Qt::RightButton || !chart->axisRect()->rect().contains(e->position().toPoint())) return;
    MakeAlertMenu(chart->yAxis->pixelToCoord(e->position().y()))->popup(e->globalPosition().toPoint());
  });
  chart->setMouseTracking(true);

  // Candles and their interval, and the state of the history.
  barChartTicker->addSeparator();
  btnCandles = lButton("Candles");
  cboInterval = new QComboBox(barChartTicker);
  // With no such client, or on a spot market, every interval is offered; otherwise only those of a
  // minute or more.
  TqmtTraderClient_Binance* lBinance = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient());
  const bool lSpot = !lBinance || lBinance->History().Spot();
  for (const TqmtKlineInterval& i : ChartKlineIntervals())
    if (lSpot || i.Ms >= 60000) cboInterval->addItem(i.Name);
  cboInterval->setToolTip("Candle interval");
  barChartTicker->addWidget(cboInterval);
  lblHistory = new QLabel(barChartTicker);
  lblHistory->setContentsMargins(6, 0, 6, 0);
  barChartTicker->addWidget(lblHistory);

  if (TqmtTraderClient* c = GetTraderClient()) {
    FHold = c->HoldStreams(FSymbol);
    // Slots 0 and 1 hold the ticker and trade listeners; slot 2 is taken by the book listener only
    // while "Book" is on.
    FListening[0] = c->ListenTicker({this, &TFRAMEChartTicker::OnTickerEvent});
    FListening[1] = c->ListenTrade({this, &TFRAMEChartTicker::OnTradeEvent});
  }
  // Klines stream only with this client; without it the chart has no live candles.
  if (lBinance) FKlineListening = lBinance->ListenKline({this, &TFRAMEChartTicker::OnKlineEvent});
  connect(btnCandles, &QAction::triggered, this, [this] {
    // The same undo of the action's own toggle as lOn; SetCandles sets the checked state.
    btnCandles->setChecked(!btnCandles->isChecked());
    UIAction([&] { SetCandles(!FCandles); });
  });
  connect(cboInterval, &QComboBox::textActivated, this, [this](const QString& t) { UIAction([&] { SetInterval(t.toStdString()); }); });
  // The account's orders and position as lines, twice a second.
  FAccountTimer.setInterval(500);
  connect(&FAccountTimer, &QTimer::timeout, this, [this] { ReadAccountLines(); });
  FAccountTimer.start();

  // The page's choices as last left for this symbol, then the window's history.
  TqmtIniFile& lSettings = GetTraderSettings();
  const std::string lSection = TraderMarketSection(FSymbol + ".Chart");
  // A saved window counts only if it equals one of the buttons' seconds; otherwise FViewSeconds
  // keeps its initial value.
  const int lWindow = lSettings.ReadInteger(lSection, "Window", 300);
  for (auto [a, w] : ViewButtons())
    if (w == lWindow) FViewSeconds = lWindow;
  for (auto [a, w] : ViewButtons()) a->setChecked(w == FViewSeconds);
  const std::string lInterval = lSettings.ReadString(lSection, "Interval", "1m");
  // A saved interval the combo does not offer is ignored, and FInterval keeps its initial value.
  if (cboInterval->findText(QString::fromStdString(lInterval)) >= 0) FInterval = lInterval;
  cboInterval->setCurrentText(QString::fromStdString(FInterval));
  const std::int64_t lNow = UnixNowMs();
  // History for the window back from now, or 24 hours for All (0); for example, window 300 asks
  // for the last 300 000 ms.
  RequestHistory(lNow - static_cast<std::int64_t>(FViewSeconds > 0 ? FViewSeconds : kKeepSeconds) * 1000, lNow, false);
  // Candles are switched on last, after the line's history has been asked for.
  if (lSettings.ReadString(lSection, "View", "Line") == "Candles") SetCandles(true);
}

TFRAMEChartTicker::~TFRAMEChartTicker() {
  // The listeners go first so no stream callback queues during teardown; StopChartData then cuts
  // the link, and the base destructor's second call only clears an empty queue.
  for (TqmtRegistration& r : FListening) r.Reset();
  FKlineListening.Reset();
  FAccountTimer.stop();
  StopChartData();
}

// ---- listeners (stream thread): copy and queue only ----------------------------------------------

void TFRAMEChartTicker::OnTickerEvent(TObject*, const TqmtTraderTicker& aTicker) {
  // This runs on the stream thread: it filters by symbol and queues a copy, and nothing else.
  if (aTicker.Symbol() != FSymbol) return;
  AddChartData(TqmtChartTick{ChartTime(aTicker.Date()), static_cast<double>(aTicker.Price())});
}

void TFRAMEChartTicker::OnTradeEvent(TObject*, const TqmtTraderTrade& aTrade) {
  if (aTrade.Symbol() != FSymbol) return;
  // Buy is the inverse of BuyerMaker: true when the taker bought.
  AddChartData(TqmtChartTrade{ChartTime(aTrade.Date()), static_cast<double>(aTrade.Price()), static_cast<double>(aTrade.Size()),
                              !aTrade.BuyerMaker()});
}

void TFRAMEChartTicker::OnKlineEvent(TObject*, const std::string& aSymbol, const std::string& aInterval, const TqmtKline& aKline) {
  if (aSymbol != FSymbol) return;
  // A live single kline, marked as candle data so that DoChartKlines sends it to the candle
  // series.
  AddChartData(TqmtChartKlines{aInterval, {aKline}, true, std::string(), true});
}

void TFRAMEChartTicker::OnBookDepthEvent(TObject*, const TqmtTraderBookDepth& aBook) {
  if (aBook.Symbol() != FSymbol) return;
  TqmtChartBook b;
  // Copies 20 levels per side from the 1-based book; levels with no size are skipped when drawn.
  for (int i = 0; i < 20; ++i) {
    const auto& lBid = aBook.Bids().Value(i + 1);
    const auto& lAsk = aBook.Asks().Value(i + 1);
    b.BidPrice[i] = static_cast<double>(lBid.Price()), b.BidSize[i] = static_cast<double>(lBid.Size());
    b.AskPrice[i] = static_cast<double>(lAsk.Price()), b.AskSize[i] = static_cast<double>(lAsk.Size());
  }
  // For the "Sum" mode: one bid bar at the lowest bid price with the side's total size, and one
  // ask bar at the highest ask price.
  b.BidLow = static_cast<double>(aBook.Bids().GetPriceLow());
  b.BidSum = static_cast<double>(aBook.Bids().GetSizeSum());
  b.AskHigh = static_cast<double>(aBook.Asks().GetPriceHigh());
  b.AskSum = static_cast<double>(aBook.Asks().GetSizeSum());
  AddChartData(b);
}

// ---- applying items (UI thread) --------------------------------------------------------------------

void TFRAMEChartTicker::DoChartData(const TqmtChartItem& aItem) {
  // Dispatches on the variant's held type; the last branch takes TqmtChartView.
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TqmtChartTick>)
          DoChartTicker(x);
        else if constexpr (std::is_same_v<T, TqmtChartTrade>)
          DoChartTrade(x);
        else if constexpr (std::is_same_v<T, TqmtChartBook>)
          DoChartBookDepth(x);
        else if constexpr (std::is_same_v<T, TqmtChartKlines>)
          DoChartKlines(x);
        else
          DoChartView(x);
      },
      aItem);
}

// A window of 0 (All) gives minus infinity, so nothing is cut.
double TFRAMEChartTicker::ViewStart() const {
  // Half a millisecond of slack: a point exactly one window before the newest stays in, whatever
  // the rounding of the times.
  return FViewSeconds > 0 ? FNewest - FViewSeconds - 0.0005 : -std::numeric_limits<double>::infinity();
}

void TFRAMEChartTicker::TrimFull(double aNewest) {
  // Both deques stay ordered by time, so dropping from the front removes entries older than 24
  // hours before aNewest or beyond the point cap.
  const double lOldest = aNewest - kKeepSeconds;
  while (!FPriceAll.empty() && (FPriceAll.front().first < lOldest || FPriceAll.size() > kKeepPoints)) FPriceAll.pop_front();
  while (!FVolumeAll.empty() && (FVolumeAll.front().Time < lOldest || FVolumeAll.size() > kKeepPoints)) FVolumeAll.pop_front();
  // The displayed series are trimmed too; while candles show, the volume series holds candle bars
  // and is left alone.
  seriesPrice->data()->removeBefore(lOldest);
  if (!FCandles) {
    seriesVolume->data()->removeBefore(lOldest);
    seriesVolumeBuy->data()->removeBefore(lOldest);
  }
}

void TFRAMEChartTicker::SetUnprotected(const std::map<std::string, std::string>& aAlarms) {
  // A symbol present in the alarm map marks its position line UNPROTECTED; the lines are read
  // again only when that changes.
  const bool lUnprotected = aAlarms.count(FSymbol) > 0;
  if (lUnprotected == FUnprotected) return;
  FUnprotected = lUnprotected;
  ReadAccountLines();
}

void TFRAMEChartTicker::SetAccountStale(bool aStale, const QString&) {
  if (FAccountStale == aStale) return;
  FAccountStale = aStale;
  ReadAccountLines();
}

void TFRAMEChartTicker::SetStale(bool aStale, const QString&) {
  // Only the move into staleness acts, and once per gap; the next later tick in DoChartTicker ends
  // the gap.
  if (!aStale || FInGap) return;
  DrainChartData();  // what came before the drop is drawn before the line ends
  if (FPriceAll.empty()) return;
  // A point of no value ends the line: nothing is drawn across the time with no data.
  FInGap = true;
  FGapStart = FNewest;
  // The NaN point goes 1 ms after the newest so it sorts after it; QCustomPlot breaks a graph line
  // at NaN values.
  const double lBreak = FNewest + 0.001;
  FPriceAll.emplace_back(lBreak, std::numeric_limits<double>::quiet_NaN());
  seriesPrice->addData(lBreak, std::numeric_limits<double>::quiet_NaN());
  Redraw();
}

void TFRAMEChartTicker::DoChartTicker(const TqmtChartTick& aTicker) {
  BeginUpdate();
  // Only a tick later than the gap's start closes it; an earlier one is just added.
  if (FInGap && aTicker.Time > FGapStart) {
    // Data again: the gap is marked from where it stopped to here.
    FInGap = false;
    // The gap is kept in FGaps and drawn as a translucent band, owned by the chart, spanning the
    // full height from the gap's start to this tick.
    FGaps.emplace_back(FGapStart, aTicker.Time);
    auto* lBand = new QCPItemRect(chart);
    lBand->setClipToAxisRect(true);
    lBand->topLeft->setTypeX(QCPItemPosition::ptPlotCoords);
    lBand->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
    lBand->bottomRight->setTypeX(QCPItemPosition::ptPlotCoords);
    lBand->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
    lBand->topLeft->setCoords(FGapStart, 0);
    lBand->bottomRight->setCoords(aTicker.Time, 1);
    lBand->setPen(Qt::NoPen);
    lBand->setBrush(QColor(128, 128, 128, 50));
  }
  // FLiveFrom is the first live tick's time; DoChartKlines drops history prices at or after it.
  FNewest = std::max(FNewest, aTicker.Time);
  if (FLiveFrom == 0) FLiveFrom = aTicker.Time;
  FLastPrice = aTicker.Price;
  FPriceAll.emplace_back(aTicker.Time, aTicker.Price);
  TrimFull(FNewest);
  // Points that slipped out of the window leave only the displayed series; FPriceAll keeps them
  // for a wider window later.
  if (FViewSeconds > 0) seriesPrice->data()->removeBefore(ViewStart());
  seriesPrice->addData(aTicker.Time, aTicker.Price);
  EndUpdate();
}

void TFRAMEChartTicker::DoChartTrade(const TqmtChartTrade& aTrade) {
  BeginUpdate();
  FNewest = std::max(FNewest, aTrade.Time);
  FLastPrice = aTrade.Price;
  // The profile: one bar per exact price, never trimmed; its buy part over it.
  auto lAddAt = [](QCPBars* aBars, double aKey, double aValue) {
    auto lProfile = aBars->data();
    auto lAt = std::lower_bound(lProfile->begin(), lProfile->end(), aKey, [](const QCPBarsData& d, double k) { return d.key < k; });
    if (lAt != lProfile->end() && lAt->key == aKey)
      lAt->value += aValue;
    else
      lProfile->add(QCPBarsData(aKey, aValue));
  };
  lAddAt(seriesTrades, aTrade.Price, aTrade.Size);
  // A sell adds 0 to the buy layer, so both layers keep the same prices.
  lAddAt(seriesTradesBuy, aTrade.Price, aTrade.Buy ? aTrade.Size : 0);
  // Volume over time: trades of one second make one bar (trade times carry milliseconds; the bar
  // is the whole second's).
  const double lSecond = std::floor(aTrade.Time);
  // The trade's second is compared with the previous trade's, kept in FLastTradeTime.
  const bool lNewBar = !FHasLastTrade || lSecond != FLastTradeTime;
  const double lBuy = aTrade.Buy ? aTrade.Size : 0;
  if (lNewBar || FVolumeAll.empty())
    FVolumeAll.push_back({lSecond, aTrade.Size, lBuy});
  else
    FVolumeAll.back().Size += aTrade.Size, FVolumeAll.back().Buy += lBuy;
  TrimFull(FNewest);
  // Volume is shown per second only while it is on and the line view shows; candles bring their
  // own volume.
  if (FVolume && !FCandles) {
    if (FViewSeconds > 0) {
      seriesVolume->data()->removeBefore(ViewStart());
      seriesVolumeBuy->data()->removeBefore(ViewStart());
    }
    auto lVolume = seriesVolume->data();
    // An empty series gets a bar even when this trade's second already has one elsewhere.
    if (lNewBar || lVolume->isEmpty()) {
      seriesVolume->addData(lSecond, aTrade.Size);
      seriesVolumeBuy->addData(lSecond, lBuy);
    } else {
      (lVolume->end() - 1)->value += aTrade.Size;
      if (!seriesVolumeBuy->data()->isEmpty()) (seriesVolumeBuy->data()->end() - 1)->value += lBuy;
    }
  }
  FLastTradeTime = lSecond;
  FHasLastTrade = true;
  EndUpdate();
}

void TFRAMEChartTicker::DoChartBookDepth(const TqmtChartBook& aBook) {
  if (!FBookDepth) return;  // a book queued just before "Book" went off
  BeginUpdate();
  // Each book replaces the previous bars entirely.
  seriesBookBid->data()->clear();
  seriesBookAsk->data()->clear();
  if (FBookLevel == 0) {
    // One bar a side; a side without size draws nothing.
    if (aBook.BidSum > 0) seriesBookBid->addData(aBook.BidLow, aBook.BidSum);
    if (aBook.AskSum > 0) seriesBookAsk->addData(aBook.AskHigh, aBook.AskSum);
  } else {
    // Any level other than 0 maps to 5, 10 or 20; for example, 10 shows ten levels per side.
    const int lLevels = FBookLevel >= 20 ? 20 : FBookLevel >= 10 ? 10 : 5;
    for (int i = 0; i < lLevels; ++i) {
      if (aBook.BidSize[i] > 0) seriesBookBid->addData(aBook.BidPrice[i], aBook.BidSize[i]);
      if (aBook.AskSize[i] > 0) seriesBookAsk->addData(aBook.AskPrice[i], aBook.AskSize[i]);
    }
  }
  // Each bar as thick as the closest two levels are apart (or a tenth of the spread for "Sum"):
  // neighbours touch but never merge, bids and asks never overlap.
  double lGap = std::numeric_limits<double>::infinity();
  for (const auto* p : {&aBook.BidPrice, &aBook.AskPrice})
    for (int i = 1; i < 20; ++i)
      if ((*p)[i] > 0 && (*p)[i - 1] > 0) lGap = std::min(lGap, std::abs((*p)[i] - (*p)[i - 1]));
  // For example, bids 100.0, 99.9, 99.8 and asks 100.05, 100.1 give a gap of 0.05, the spread, and
  // a width of 0.04; a book with no two adjacent prices and no spread keeps the previous width.
  if (aBook.BidPrice[0] > 0 && aBook.AskPrice[0] > 0) lGap = std::min(lGap, aBook.AskPrice[0] - aBook.BidPrice[0]);
  if (std::isfinite(lGap) && lGap > 0) {
    seriesBookBid->setWidth(lGap * 0.8);
    seriesBookAsk->setWidth(lGap * 0.8);
  }
  EndUpdate();
}

void TFRAMEChartTicker::DoChartView(const TqmtChartView& aView) {
  BeginUpdate();
  switch (aView.Method) {
    case TqmtChartMethod::scmTicker: {
      // A window change; 0 means All.
      FViewSeconds = aView.Value;
      // A longer window: what its history lacks is asked for (and only that).
      const double lNewest = FNewest > 0 ? FNewest : UnixNowMs() / 1000.0 + FOffset;
      const double lFrom = lNewest - (FViewSeconds > 0 ? FViewSeconds : kKeepSeconds);
      // Asks only for the missing stretch, up to 1 ms before the oldest history held; for example,
      // going from 5 minutes to 1 hour with history from 10:55 asks for 10:00 to 10:54:59.999.
      // Nothing is asked before the first request sets FHistoryFromMs, nor for less than a second.
      if (FHistoryFromMs > 0 && lFrom < FHistoryFrom - 1)
        RequestHistory(static_cast<std::int64_t>(std::floor((lFrom - FOffset) * 1000)), FHistoryFromMs - 1, false);
      if (!FCandles) DoPriceView();
      break;
    }
    case TqmtChartMethod::scmTrades:
      // Rebuilds the displayed volume for the current window.
      DoVolumeView();
      break;
    case TqmtChartMethod::scmBook:
      // Stored only; the next book drawn uses the new level.
      FBookLevel = aView.Value;
      break;
    case TqmtChartMethod::scmVolume:
      // Volume's visibility is handled by btnVolumeClick, so nothing happens here.
      break;
  }
  EndUpdate();
}

void TFRAMEChartTicker::DoPriceView() {
  // Rebuilds the displayed line from FPriceAll within the window; the true argument tells
  // QCustomPlot the points are already sorted.
  const double t0 = ViewStart();
  QVector<QCPGraphData> lPoints;
  lPoints.reserve(static_cast<qsizetype>(FPriceAll.size()));
  for (const auto& [t, p] : FPriceAll)
    if (t >= t0) lPoints.append(QCPGraphData(t, p));
  seriesPrice->data()->set(lPoints, true);
  // The volume rebuild is queued as a view item, so it runs in the next drain.
  if (FVolume && !FCandles) AddVolumeView();
}

void TFRAMEChartTicker::DoVolumeView() {
  if (FCandles) return;  // the candles' own volume is shown
  const double t0 = ViewStart();
  QVector<QCPBarsData> lBars, lBuys;
  for (const TVolume& v : FVolumeAll)
    if (v.Time >= t0) lBars.append(QCPBarsData(v.Time, v.Size)), lBuys.append(QCPBarsData(v.Time, v.Buy));
  // Back to one-second bars after candles widened them.
  seriesVolume->setWidth(1.0);
  seriesVolumeBuy->setWidth(1.0);
  seriesVolume->data()->set(lBars, true);
  seriesVolumeBuy->data()->set(lBuys, true);
}

void TFRAMEChartTicker::AddVolumeView() { AddChartData(TqmtChartView{TqmtChartMethod::scmTrades, 0}); }

void TFRAMEChartTicker::DoAfterBatch() {
  // Time: the window back from the newest data (candles: the last hundred), unless the user moved it.
  if (FFollow) {
    if (FCandles && !FCandleSeries.Empty()) {
      // For example, with 1-minute candles and the newest at 12:00, lEnd is 12:01 and the range is
      // 10:21 to 12:03: 100 intervals back and two ahead.
      const double lInterval = static_cast<double>(KlineIntervalMs(FInterval)) / 1000.0;
      const double lEnd = FCandleSeries.Newest() / 1000.0 + FOffset + lInterval;
      chart->xAxis->setRange(lEnd - 100 * lInterval, lEnd + 2 * lInterval);
    } else if (!FCandles && (!seriesPrice->data()->isEmpty() || !seriesVolume->data()->isEmpty())) {
      // With a window, the left edge is ViewStart; with All, it is the oldest displayed price or
      // volume key.
      double lLow = FViewSeconds > 0 ? ViewStart() : std::numeric_limits<double>::infinity();
      if (FViewSeconds <= 0) {
        if (!seriesPrice->data()->isEmpty()) lLow = seriesPrice->data()->constBegin()->key;
        if (!seriesVolume->data()->isEmpty()) lLow = std::min(lLow, seriesVolume->data()->constBegin()->key);
      }
      // At least 10 seconds wide, with 2% room on the right; for example, window 300 gives about
      // FNewest - 300 to FNewest + 6.
      const double lSpan = std::max(FNewest - lLow, 10.0);
      chart->xAxis->setRange(FNewest - lSpan, FNewest + lSpan * 0.02);
    }
  }
  const QCPRange lShown = chart->xAxis->range();
  // Prices: what is visible of the line or the candles and, when shown, the book.
  double lMin = std::numeric_limits<double>::infinity(), lMax = -lMin;
  // The prices come from the visible candles' lows and highs.
  if (FCandles) {
    for (auto it = seriesCandles->data()->constBegin(); it != seriesCandles->data()->constEnd(); ++it)
      if (lShown.contains(it->key)) lMin = std::min(lMin, it->low), lMax = std::max(lMax, it->high);
  } else {
    // While following, every displayed price counts; the NaN gap markers are left out.
    for (auto it = seriesPrice->data()->constBegin(); it != seriesPrice->data()->constEnd(); ++it)
      if ((FFollow || lShown.contains(it->key)) && std::isfinite(it->value)) lMin = std::min(lMin, it->value), lMax = std::max(lMax, it->value);
  }
  double lLength = 0, lProfile = 0;
  // Visible book bars widen the price range by their prices and give the longest book length; the
  // trade profile gives only its longest bar, for its own axis.
  for (QCPBars* b : {seriesBookBid, seriesBookAsk, seriesTrades}) {
    if (!b->visible()) continue;
    for (auto it = b->data()->constBegin(); it != b->data()->constEnd(); ++it) {
      (b == seriesTrades ? lProfile : lLength) = std::max(b == seriesTrades ? lProfile : lLength, it->value);
      if (b != seriesTrades) lMin = std::min(lMin, it->key), lMax = std::max(lMax, it->key);
    }
  }
  // The padding is 5% of the span, or at least 0.01% of the price so a flat line still has height;
  // for example, a flat 100 pads by 0.01 on each side.
  if (lMin <= lMax) {
    const double lPad = std::max((lMax - lMin) * 0.05, std::abs(lMax) * 1e-4);
    chart->yAxis->setRange(lMin - lPad, lMax + lPad);
  }
  // Lengths over the leftmost fifth (the book and the profile each on its own scale), volume over
  // the lowest fifth with its scale on the right.
  if (lLength > 0) chart->xAxis2->setRange(0, lLength * 5);
  if (lProfile > 0) FProfileAxis->setRange(0, lProfile * 5);
  double lVolume = 0;
  for (auto it = seriesVolume->data()->constBegin(); it != seriesVolume->data()->constEnd(); ++it)
    if (lShown.contains(it->key)) lVolume = std::max(lVolume, it->value);
  // The highest visible bar reaches a fifth of the height.
  if (lVolume > 0) chart->yAxis2->setRange(0, lVolume * 5);
  // Updated even at 0, which clears the volume ticks.
  static_cast<TVolumeTicker*>(chart->yAxis2->ticker().data())->Top = lVolume;
  chart->yAxis2->setVisible(FVolume && lVolume > 0);
  // The last price's tag at the axis.
  const double lLast = FCandles && !FCandleSeries.Empty() ? FCandleSeries.Items().back().Close : FLastPrice;
  FPriceTag->setVisible(lLast > 0);
  if (lLast > 0) {
    FPriceTag->position->setCoords(1.0, lLast);
    FPriceTag->setText(LastPriceTag());
  }
}

QString TFRAMEChartTicker::LastPriceTag() const {
  // The same choice of price as DoAfterBatch, so the tag and its position agree.
  const double lLast = FCandles && !FCandleSeries.Empty() ? FCandleSeries.Items().back().Close : FLastPrice;
  return lLast > 0 ? QString::number(lLast, 'f', chart->yAxis->numberPrecision()) : QString();
}

// The window of the checked button; with none checked, FViewSeconds.
int TFRAMEChartTicker::ViewSeconds() const {
  for (auto [a, w] : ViewButtons())
    if (a->isChecked()) return w;
  return FViewSeconds;
}

int TFRAMEChartTicker::BookLevel() const {
  for (auto [a, l] : LevelButtons())
    if (a->isChecked()) return l;
  return FBookLevel;
}

// An explicit range stops following, so the next batch does not move it back.
void TFRAMEChartTicker::SetTimeRange(double aFrom, double aTo) {
  FFollow = false;
  chart->xAxis->setRange(aFrom, aTo);
  Redraw();
}

void TFRAMEChartTicker::SetFollowing(bool aFollow) {
  FFollow = aFollow;
  Redraw();
}

// ---- history and candles -----------------------------------------------------------------------------

void TFRAMEChartTicker::RequestHistory(std::int64_t aFromMs, std::int64_t aToMs, bool aCandles) {
  auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient());
  // Only with this client, and only for a span that is not empty.
  if (!c || aToMs <= aFromMs) return;
  TqmtTraderHistory& h = c->History();
  auto lPost = Poster();
  // Each request is recorded in FAsked and counted in FPending, which shows as loading; the reply
  // goes through Poster, so one that comes after the frame is gone is dropped.
  auto lAsk = [&](const std::string& aInterval, std::int64_t aStart, std::int64_t aEnd, int aLimit) {
    FAsked.push_back({aInterval, aStart, aEnd});
    ++FPending;
    TqmtTraderHistory::TRequest r{FSymbol, aInterval, aStart, aEnd, aLimit};
    h.Request(r, QueueOwner(), [lPost, aInterval, aCandles](const TqmtTraderHistory::TRequest&, const std::vector<TqmtKline>& k, const std::string& p) {
      // The reply carries aCandles, so DoChartKlines sends it to the candles or to the line.
      lPost(TqmtChartKlines{aInterval, k, false, p, aCandles});
    });
  };
  if (aCandles) {
    // The newest 500 candles (weight 2 on every market).
    lAsk(FInterval, 0, 0, 500);
  } else {
    // The plan gives the interval and page size; the start is aligned down to the interval. For
    // example, with a 1000 ms interval and a limit of 1000, pages span 1 000 000 ms and one hour
    // takes four requests.
    const TqmtKlinePlan p = PlanKlines(aToMs - aFromMs, h.Spot());
    const std::int64_t lPage = static_cast<std::int64_t>(p.Limit) * p.IntervalMs;
    const std::int64_t lStart = aFromMs / p.IntervalMs * p.IntervalMs;
    for (std::int64_t t = lStart; t <= aToMs; t += lPage) lAsk(p.Interval, t, std::min(aToMs, t + lPage - 1), p.Limit);
    // FHistoryFromMs only moves earlier; FHistoryFrom is the same instant in chart seconds, which
    // DoChartView compares against.
    FHistoryFromMs = FHistoryFromMs > 0 ? std::min(FHistoryFromMs, lStart) : lStart;
    FHistoryFrom = static_cast<double>(FHistoryFromMs) / 1000.0 + FOffset;
  }
  ShowHistoryState();
}

void TFRAMEChartTicker::ShowHistoryState() {
  // Loading takes precedence over a problem, and a problem shows until a later reply replaces it;
  // the label keeps the first 80 characters and the tool tip the full text.
  if (FPending > 0)
    lblHistory->setText("loading history…");
  else if (!FHistoryProblem.empty())
    lblHistory->setText("no history: " + QString::fromStdString(FHistoryProblem).left(80));
  else
    lblHistory->clear();
  lblHistory->setToolTip(QString::fromStdString(FHistoryProblem));
}

void TFRAMEChartTicker::DoChartKlines(const TqmtChartKlines& aKlines) {
  BeginUpdate();
  if (!aKlines.Live) {
    // A history reply lowers the pending count, never below 0.
    FPending = std::max(0, FPending - 1);
    if (!aKlines.Problem.empty()) FHistoryProblem = aKlines.Problem;
    ShowHistoryState();
  }
  const double lOffset = FOffset;
  if (aKlines.Candles) {
    // Candle data for another interval, or arriving after candles were switched off, is dropped.
    if (aKlines.Interval == FInterval && FCandles) {
      if (aKlines.Live)
        for (const TqmtKline& k : aKlines.Klines) FCandleSeries.Apply(k);
      else
        FCandleSeries.Merge(aKlines.Klines);
      // At most 2000 candles are kept.
      FCandleSeries.Trim(2000);
      DoCandleView();
    }
  } else if (!aKlines.Klines.empty()) {
    // The line's history: each kline's close at its open time, and its volume, but only where no live
    // data is yet: at the seam the live points win, so nothing is drawn twice and nothing is missing.
    const double lLive = FLiveFrom > 0 ? FLiveFrom : std::numeric_limits<double>::infinity();
    // The volume seam is the oldest held volume bar once a live trade has been seen; for example,
    // with live volume from 12:00:00, a 1-minute kline opened at 11:59 is kept and one at 12:00 is
    // dropped.
    const double lLiveVolume = !FVolumeAll.empty() && FHasLastTrade ? FVolumeAll.front().Time : std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> lPoints;
    std::vector<TVolume> lVolumes;
    const double lSeconds = static_cast<double>(KlineIntervalMs(aKlines.Interval)) / 1000.0;
    for (const TqmtKline& k : aKlines.Klines) {
      // The open time in seconds plus the local offset, the same scale as the live keys.
      const double lKey = static_cast<double>(k.OpenTime) / 1000.0 + lOffset;
      // Prices only before the first live tick.
      if (lKey < lLive) lPoints.emplace_back(lKey, k.Close);
      // A volume bar per kline, at its first second (one-second klines: just as the live bars).
      if (lKey + lSeconds <= lLiveVolume) lVolumes.push_back({lKey, k.Volume, k.TakerBuyVolume});
    }
    // Both inputs are sorted by time; on equal times std::merge places the new page's point first,
    // and unique keeps it.
    std::deque<std::pair<double, double>> lMerged;
    std::merge(lPoints.begin(), lPoints.end(), FPriceAll.begin(), FPriceAll.end(), std::back_inserter(lMerged),
               [](const auto& a, const auto& b) { return a.first < b.first; });
    // One point a time: a page overlapping what is held adds nothing twice.
    lMerged.erase(std::unique(lMerged.begin(), lMerged.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), lMerged.end());
    // Swapping replaces the full series with the merged one in one step.
    FPriceAll.swap(lMerged);
    std::deque<TVolume> lVolumeMerged;
    std::merge(lVolumes.begin(), lVolumes.end(), FVolumeAll.begin(), FVolumeAll.end(), std::back_inserter(lVolumeMerged),
               [](const TVolume& a, const TVolume& b) { return a.Time < b.Time; });
    // The volume bars merge and deduplicate by time the same way.
    lVolumeMerged.erase(std::unique(lVolumeMerged.begin(), lVolumeMerged.end(), [](const TVolume& a, const TVolume& b) { return a.Time == b.Time; }),
                        lVolumeMerged.end());
    FVolumeAll.swap(lVolumeMerged);
    // The newest key and, if none was set yet, the last price follow the history.
    if (!FPriceAll.empty()) {
      FNewest = std::max(FNewest, FPriceAll.back().first);
      if (FLastPrice == 0) FLastPrice = FPriceAll.back().second;
    }
    TrimFull(FNewest);
    // The line is rebuilt only in line view; candle view ignores it.
    if (!FCandles) DoPriceView();
  }
  EndUpdate();
}

// Rebuilds the candles and their volume from FCandleSeries, each candle 80% of the interval wide
// so neighbours keep a gap.
void TFRAMEChartTicker::DoCandleView() {
  const double lOffset = FOffset;
  const double lSeconds = static_cast<double>(KlineIntervalMs(FInterval)) / 1000.0;
  QVector<QCPFinancialData> lCandles;
  QVector<QCPBarsData> lBars, lBuys;
  lCandles.reserve(static_cast<qsizetype>(FCandleSeries.Items().size()));
  for (const TqmtKline& k : FCandleSeries.Items()) {
    // Drawn in the middle of its interval.
    const double lKey = static_cast<double>(k.OpenTime) / 1000.0 + lOffset + lSeconds / 2;
    lCandles.append(QCPFinancialData(lKey, k.Open, k.High, k.Low, k.Close));
    lBars.append(QCPBarsData(lKey, k.Volume));
    lBuys.append(QCPBarsData(lKey, k.TakerBuyVolume));
  }
  seriesCandles->data()->set(lCandles, true);
  // For example, 1-minute candles are 48 seconds wide.
  seriesCandles->setWidth(lSeconds * 0.8);
  seriesVolume->setWidth(lSeconds * 0.8);
  seriesVolumeBuy->setWidth(lSeconds * 0.8);
  seriesVolume->data()->set(lBars, true);
  seriesVolumeBuy->data()->set(lBuys, true);
  // Candle times also advance FNewest, which ViewStart and the range depend on.
  if (!FCandleSeries.Empty()) FNewest = std::max(FNewest, static_cast<double>(FCandleSeries.Newest()) / 1000.0 + lOffset);
}

// Every switch, on or off, drops the kline hold and the candle data and starts again. On, it holds
// the interval's stream, asks for candles and clears the volume bars for the candles' own. Off, it
// rebuilds the line and per-second volume from the full series.
void TFRAMEChartTicker::SetCandles(bool aOn) {
  FCandles = aOn;
  btnCandles->setChecked(aOn);
  seriesCandles->setVisible(aOn);
  seriesPrice->setVisible(!aOn);
  FKlineHold.reset();
  FCandleSeries.Clear();
  seriesCandles->data()->clear();
  if (aOn) {
    if (auto* c = dynamic_cast<TqmtTraderClient_Binance*>(GetTraderClient())) FKlineHold = c->HoldKlines(FSymbol, FInterval);
    // The span 0..1 only passes RequestHistory's check; the candle branch ignores it and asks for
    // the newest 500.
    RequestHistory(0, 1, true);
    seriesVolume->data()->clear();
    seriesVolumeBuy->data()->clear();
  } else {
    DoPriceView();
    DoVolumeView();
  }
  FFollow = true;
  SaveChoices();
  Redraw();
}

void TFRAMEChartTicker::SetInterval(const std::string& aInterval) {
  // Intervals the combo does not offer are ignored.
  if (cboInterval->findText(QString::fromStdString(aInterval)) < 0) return;
  FInterval = aInterval;
  cboInterval->setCurrentText(QString::fromStdString(aInterval));
  if (FCandles)
    SetCandles(true);  // the new interval's stream and history
  else
    SaveChoices();
}

void TFRAMEChartTicker::SaveChoices() const {
  TqmtIniFile& s = GetTraderSettings();
  const std::string lSection = TraderMarketSection(FSymbol + ".Chart");
  s.WriteString(lSection, "View", FCandles ? "Candles" : "Line");
  s.WriteString(lSection, "Interval", FInterval);
  // The window of the checked button, or 300 if none is checked.
  int lWindow = 300;
  for (auto [a, w] : ViewButtons())
    if (a->isChecked()) lWindow = w;
  s.WriteInteger(lSection, "Window", lWindow);
}

// ---- the account on the chart, the crosshair ---------------------------------------------------------

void TFRAMEChartTicker::ReadAccountLines() {
  std::vector<std::pair<double, std::string>> lValues;
  std::vector<QColor> lColours;
  // While account data is stale, every line is grey and marked.
  const std::string lMark = FAccountStale ? " (not verified)" : "";
  const QColor lGrey(150, 150, 150);
  for (const auto& o : GetTraderDataOrders().OpenOrders(FSymbol)) {
    // A conditional order is drawn at its trigger, which its label names: it rests nowhere yet.
    const bool lConditional = o.StopPrice > 0;
    const long double lPrice = lConditional ? o.StopPrice : o.Price;
    // Orders with no price or trigger draw nothing.
    if (lPrice <= 0) continue;
    // A leg of an order list names its list; one still pending waits for the list's entry to fill.
    const std::string lList = o.ListId.empty() ? "" : " list " + o.ListId + (o.Status == "PENDING_NEW" ? " (pending)" : "");
    // The label gives the side, the remaining size (size minus filled) and the type.
    lValues.emplace_back(static_cast<double>(lPrice), o.Side + " " + TradeBarNumberText(o.Size - o.Filled) + " " + o.Type +
                                                          (lConditional ? " trigger" : "") + lList + lMark);
    lColours.push_back(FAccountStale ? lGrey : o.Side == "SELL" ? QColor(210, 40, 40) : QColor(0, 150, 60));
  }
  {
    // A cloned cursor with filtering off, so the shared dataset's position and filter stay
    // untouched.
    auto lCursor = GetTraderDataPosition().CDSPosition().CloneCursor();
    lCursor->SetFiltered(false);
    if (lCursor->FindKey(TqmtValue(FSymbol))) {
      const long double lAmount = lCursor->FieldByName("POSITION").AsExtended(), lEntry = lCursor->FieldByName("ENTRY_PRICE").AsExtended();
      // Only an open position with an entry price gets a line.
      if (lAmount != 0 && lEntry > 0) {
        lValues.emplace_back(static_cast<double>(lEntry),
                             "Position " + TradeBarNumberText(lAmount) + (FUnprotected ? " UNPROTECTED" : "") + lMark);
        lColours.push_back(FAccountStale ? lGrey : FUnprotected ? QColor(230, 0, 0) : QColor(30, 60, 200));
      }
    }
  }
  // The symbol's armed price alerts (dotted, orange).
  if (AlertLevels)
    for (const TqmtAlert& a : AlertLevels(FSymbol)) {
      // Alerts that are not armed are skipped, and so are move alerts, which have no price level.
      if (!a.Armed() || a.Kind == TqmtAlertKind::akMove) continue;
      lValues.emplace_back(static_cast<double>(a.Price), "Alert " + a.Condition());
      lColours.push_back(QColor(230, 130, 0));
    }
  // Identical values mean no item is touched and no replot is asked for.
  if (lValues == FLineValues) return;
  FLineValues = lValues;
  // Items are only ever added; any beyond the current count are hidden.
  while (FLines.size() < lValues.size()) {
    TLine l{new QCPItemStraightLine(chart), new QCPItemText(chart)};
    l.Label->position->setTypeX(QCPItemPosition::ptAxisRectRatio);
    l.Label->position->setTypeY(QCPItemPosition::ptPlotCoords);
    l.Label->setPositionAlignment(Qt::AlignRight | Qt::AlignBottom);
    l.Label->setClipToAxisRect(true);
    FLines.push_back(l);
  }
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    const bool lUsed = i < lValues.size();
    FLines[i].Line->setVisible(lUsed);
    FLines[i].Label->setVisible(lUsed);
    if (!lUsed) continue;
    const double lPrice = lValues[i].first;
    // The style comes from the label text: Position dashed, Alert dotted, trigger dash-dot, all
    // others solid.
    const bool lPosition = lValues[i].second.rfind("Position", 0) == 0, lAlert = lValues[i].second.rfind("Alert", 0) == 0;
    const bool lTrigger = lValues[i].second.find(" trigger") != std::string::npos;
    FLines[i].Line->point1->setCoords(0, lPrice);
    FLines[i].Line->point2->setCoords(1, lPrice);
    FLines[i].Line->setPen(QPen(lColours[i], 1, lPosition ? Qt::DashLine : lAlert ? Qt::DotLine : lTrigger ? Qt::DashDotLine : Qt::SolidLine));
    // The label sits 97% across, just above its line.
    FLines[i].Label->position->setCoords(0.97, lPrice);
    FLines[i].Label->setText(QString::fromStdString(lValues[i].second));
    FLines[i].Label->setColor(lColours[i]);
  }
  chart->replot(QCustomPlot::rpQueuedReplot);
}

std::vector<std::pair<double, std::string>> TFRAMEChartTicker::Lines() const { return FLineValues; }

QString TFRAMEChartTicker::ReadOut(double aKey, double aValue) const {
  // Formatted as UTC because the keys already hold local wall-clock time.
  const QString lTime = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(aKey * 1000), QTimeZone::utc()).toString("yyyy-MM-dd hh:mm:ss");
  QString lText = lTime + "  " + QString::number(aValue, 'f', chart->yAxis->numberPrecision());
  if (FCandles && !FCandleSeries.Empty()) {
    const double lSeconds = static_cast<double>(KlineIntervalMs(FInterval)) / 1000.0;
    // Back to UTC milliseconds by removing the offset, to compare with the candles' open times.
    const std::int64_t lMs = static_cast<std::int64_t>(std::floor((aKey - FOffset) * 1000));
    const auto& lItems = FCandleSeries.Items();
    // The last candle opening at or before the pointer; for example, with 1-minute candles at
    // 12:00 and 12:01, a pointer at 12:00:30 picks 12:00.
    auto lAt = std::upper_bound(lItems.begin(), lItems.end(), lMs, [](std::int64_t t, const TqmtKline& k) { return t < k.OpenTime; });
    if (lAt != lItems.begin()) {
      const TqmtKline& k = *(lAt - 1);
      // The OHLCV line is added only if the pointer is inside that candle's interval.
      if (lMs < k.OpenTime + static_cast<std::int64_t>(lSeconds * 1000)) {
        const int d = chart->yAxis->numberPrecision();
        lText += QString("\nO %1  H %2  L %3  C %4  V %5")
                     .arg(k.Open, 0, 'f', d)
                     .arg(k.High, 0, 'f', d)
                     .arg(k.Low, 0, 'f', d)
                     .arg(k.Close, 0, 'f', d)
                     .arg(k.Volume, 0, 'g', 6);
      }
    }
  }
  return lText;
}

QMenu* TFRAMEChartTicker::MakeAlertMenu(double aPrice) {
  auto* lMenu = new QMenu(this);
  lMenu->setAttribute(Qt::WA_DeleteOnClose);
  // The price as the symbol's step rounds it, else to five significant digits.
  long double lPrice = aPrice;
  // Rounding to the step: for example, step 0.01 turns 123.4567 into 123.46.
  if (TqmtTraderClient* c = GetTraderClient())
    if (TqmtTraderSymbol* s = c->Broker().Symbols().GetSymbol(FSymbol); s && s->PriceStep() > 0)
      lPrice = std::round(lPrice / s->PriceStep()) * s->PriceStep();
  // With no step, or when the step changed nothing, five significant digits are kept: 123.4567
  // becomes 123.46, and 0.0123456 becomes 0.012346.
  if (lPrice == aPrice && aPrice > 0) {
    const double lScale = std::pow(10.0, 4 - std::floor(std::log10(aPrice)));
    lPrice = std::round(aPrice * lScale) / lScale;
  }
  // The first entry points away from the last price: above when the price is at or above it, or
  // when no last price is known.
  const bool lAbove = FLastPrice <= 0 || lPrice >= FLastPrice;
  const auto lAdd = [&](TqmtAlertKind aKind) {
    TqmtAlert a;
    a.Symbol = FSymbol;
    a.Kind = aKind;
    a.Price = lPrice;
    QAction* lAction = lMenu->addAction(QString::fromStdString(std::string("Alert when ") +
                                                               (aKind == TqmtAlertKind::akAbove ? "above " : "below ") +
                                                               AlertNumberText(lPrice)));
    // The alert is copied into the action's handler, and OnNewAlert is called only if it is set.
    connect(lAction, &QAction::triggered, this, [this, a] { UIAction([&] { if (OnNewAlert) OnNewAlert(a); }); });
  };
  lAdd(lAbove ? TqmtAlertKind::akAbove : TqmtAlertKind::akBelow);
  lAdd(lAbove ? TqmtAlertKind::akBelow : TqmtAlertKind::akAbove);
  return lMenu;
}

void TFRAMEChartTicker::ShowCrosshair(const QPointF& aAt) {
  // The crosshair hides outside the plot area; a replot is queued on every move.
  const bool lInside = chart->axisRect()->rect().contains(aAt.toPoint());
  for (QCPAbstractItem* i : {static_cast<QCPAbstractItem*>(FCrossX), static_cast<QCPAbstractItem*>(FCrossY),
                             static_cast<QCPAbstractItem*>(FCrossText)})
    i->setVisible(lInside);
  if (lInside) {
    const double lKey = chart->xAxis->pixelToCoord(aAt.x()), lValue = chart->yAxis->pixelToCoord(aAt.y());
    FCrossX->point1->setCoords(lKey, 0), FCrossX->point2->setCoords(lKey, 1);
    FCrossY->point1->setCoords(0, lValue), FCrossY->point2->setCoords(1, lValue);
    FCrossText->setText(ReadOut(lKey, lValue));
  }
  chart->replot(QCustomPlot::rpQueuedReplot);
}

// ---- buttons (UI thread) ---------------------------------------------------------------------------

std::array<std::pair<QAction*, int>, 7> TFRAMEChartTicker::ViewButtons() const {
  // A window of 0 is All.
  return {{{btnView30sec, 30}, {btnView1min, 60}, {btnView5min, 300}, {btnView15min, 900}, {btnView30min, 1800},
           {btnView1hour, 3600}, {btnViewAll, 0}}};
}

std::array<std::pair<QAction*, int>, 4> TFRAMEChartTicker::LevelButtons() const {
  // A level of 0 is "Sum".
  return {{{btnBookDepth5, 5}, {btnBookDepth10, 10}, {btnBookDepth20, 20}, {btnBookDepthSum, 0}}};
}

void TFRAMEChartTicker::Redraw() {
  DoAfterBatch();
  chart->replot(QCustomPlot::rpQueuedReplot);
}

// The window change is queued as an item, so it applies in order with the data already queued.
void TFRAMEChartTicker::SetView(int aSeconds) {
  for (auto [a, s] : ViewButtons()) a->setChecked(s == aSeconds);
  FFollow = true;
  SaveChoices();
  AddChartData(TqmtChartView{TqmtChartMethod::scmTicker, aSeconds});
}

void TFRAMEChartTicker::SetBookDepthLevel(int aLevel) {
  for (auto [a, l] : LevelButtons()) a->setChecked(l == aLevel);
  AddChartData(TqmtChartView{TqmtChartMethod::scmBook, aLevel});
}

void TFRAMEChartTicker::btnBookDepthClick() {
  // The book listener in slot 2 is registered only while the book is on; the bars are cleared
  // either way.
  FBookDepth = !FBookDepth;
  btnBookDepth->setChecked(FBookDepth);
  seriesBookBid->data()->clear();
  seriesBookAsk->data()->clear();
  TqmtTraderClient* c = GetTraderClient();
  if (FBookDepth) {
    // With no client, the book turns on without a listener.
    if (c) FListening[2] = c->ListenBookDepth({this, &TFRAMEChartTicker::OnBookDepthEvent});
  } else {
    FListening[2].Reset();
  }
  seriesBookBid->setVisible(FBookDepth);
  seriesBookAsk->setVisible(FBookDepth);
  Redraw();
}

void TFRAMEChartTicker::btnTradesClick() {
  FTrades = !FTrades;
  btnTrades->setChecked(FTrades);
  seriesTrades->setVisible(FTrades);
  seriesTradesBuy->setVisible(FTrades);
  Redraw();
}

void TFRAMEChartTicker::btnVolumeClick() {
  FVolume = !FVolume;
  btnVolume->setChecked(FVolume);
  // The rebuild is queued before the bars are shown.
  if (FVolume) AddVolumeView();
  seriesVolume->setVisible(FVolume);
  seriesVolumeBuy->setVisible(FVolume);
  Redraw();
}

// PriceAll and VolumeAll read the full deques; every other series reads what the chart displays,
// and candles give their close.
std::vector<std::pair<double, double>> TFRAMEChartTicker::SeriesData(TSeries aSeries) const {
  std::vector<std::pair<double, double>> r;
  auto lFrom = [&r](const auto& aContainer) {
    // mainKey and mainValue give each plottable's own key and value, so one loop serves graphs and
    // bars.
    for (auto it = aContainer->constBegin(); it != aContainer->constEnd(); ++it) r.emplace_back(it->mainKey(), it->mainValue());
  };
  switch (aSeries) {
    case TSeries::PriceAll:
      return {FPriceAll.begin(), FPriceAll.end()};
    case TSeries::VolumeAll:
      for (const TVolume& v : FVolumeAll) r.emplace_back(v.Time, v.Size);
      break;
    case TSeries::VolumeBuy:
      lFrom(seriesVolumeBuy->data());
      break;
    case TSeries::TradesBuy:
      lFrom(seriesTradesBuy->data());
      break;
    case TSeries::Candles:
      for (auto it = seriesCandles->data()->constBegin(); it != seriesCandles->data()->constEnd(); ++it) r.emplace_back(it->key, it->close);
      break;
    case TSeries::Price:
      lFrom(seriesPrice->data());
      break;
    case TSeries::BookBid:
      lFrom(seriesBookBid->data());
      break;
    case TSeries::BookAsk:
      lFrom(seriesBookAsk->data());
      break;
    case TSeries::Trades:
      lFrom(seriesTrades->data());
      break;
    case TSeries::Volume:
      lFrom(seriesVolume->data());
      break;
  }
  return r;
}

// Only five series report visibility; every other one gives false.
bool TFRAMEChartTicker::SeriesVisible(TSeries aSeries) const {
  switch (aSeries) {
    case TSeries::Price:
      return seriesPrice->visible();
    case TSeries::BookBid:
      return seriesBookBid->visible();
    case TSeries::BookAsk:
      return seriesBookAsk->visible();
    case TSeries::Trades:
      return seriesTrades->visible();
    case TSeries::Volume:
      return seriesVolume->visible();
    default:
      return false;
  }
}
