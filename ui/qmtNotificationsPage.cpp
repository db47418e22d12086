/*
 * Shows the session's notices in a table, newest on top, and keeps a count of unseen notices in
 * its tab's caption. The constructor fills the table from the list it is given and then sets the
 * list's OnAdded callback, so each later notice reaches Add. The toolbar's Desktop and per-kind
 * Sounds actions write their choices straight into the list. ShowChoices copies the list's choices
 * back into those actions. SetTab names the tab whose caption ShowCaption rewrites; until it is
 * called, notices are still added but never counted as unseen.
 */
#include "qmtNotificationsPage.h"

#include <QHeaderView>
#include <QMenu>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

TFRAMENotifications::TFRAMENotifications(TqmtNotifications& aList, QWidget* aParent) : TFRAMEBase(aParent), FList(aList) {
  setObjectName("FRAMENotifications");
  auto* lLayout = new QVBoxLayout(this);
  lLayout->setContentsMargins(0, 0, 0, 0);
  lLayout->setSpacing(0);
  noticesBar = new QToolBar(this);
  noticesBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnClear = noticesBar->addAction("Clear");
  btnDesktop = noticesBar->addAction("Desktop");
  btnDesktop->setCheckable(true);
  btnDesktop->setToolTip("Show notifications on the desktop too");
  auto* lSounds = new QMenu(this);
  // One checkable menu entry per notice kind; the loop index doubles as the kind, so entry k maps
  // to TqmtNoticeKind k.
  for (int k = 0; k < kNoticeKinds; ++k) {
    SoundActions[k] = lSounds->addAction(NoticeKindText(static_cast<TqmtNoticeKind>(k)));
    SoundActions[k]->setCheckable(true);
    connect(SoundActions[k], &QAction::toggled, this, [this, k](bool aOn) { FList.SetSoundOn(static_cast<TqmtNoticeKind>(k), aOn); });
  }
  btnSounds = noticesBar->addAction("Sounds");
  btnSounds->setMenu(lSounds);
  // InstantPopup opens the sounds menu on a plain click, because the Sounds action has no action
  // of its own.
  if (auto* b = qobject_cast<QToolButton*>(noticesBar->widgetForAction(btnSounds))) b->setPopupMode(QToolButton::InstantPopup);
  grid = new QTableWidget(0, 4, this);
  grid->setObjectName("gridNotifications");
  grid->setHorizontalHeaderLabels({"Time", "Kind", "What", "Details"});
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->verticalHeader()->hide();
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setColumnWidth(0, 80);
  grid->setColumnWidth(1, 110);
  grid->setColumnWidth(2, 300);
  lLayout->addWidget(noticesBar);
  lLayout->addWidget(grid, 1);
  // Clear empties the list, the table and the unseen count together, so the caption drops back to
  // plain "Notifications".
  connect(btnClear, &QAction::triggered, this, [this] {
    FList.ClearList();
    grid->setRowCount(0);
    FUnseen = 0;
    ShowCaption();
  });
  connect(btnDesktop, &QAction::toggled, this, [this](bool aOn) { FList.SetDesktopOn(aOn); });
  ShowChoices();
  // The notices already in the list are added before OnAdded is set, so none is counted as unseen.
  for (const TqmtNotice& n : FList.Notices()) Add(n);
  FList.OnAdded = [this](const TqmtNotice& n) {
    Add(n);
    // A notice only counts as unseen when a tab was set and another page is showing. Before
    // SetTab, FTabs is null and nothing is counted.
    if (FTabs && FTabs->currentWidget() != FPage) {
      ++FUnseen;
      ShowCaption();
    }
  };
}

// The list outlives this frame, so its callback must stop pointing at a destroyed object.
TFRAMENotifications::~TFRAMENotifications() { FList.OnAdded = nullptr; }

void TFRAMENotifications::ShowChoices() {
  // Signals are blocked while the actions are set, so showing a choice does not write it back into
  // the list through the toggled handlers.
  const QSignalBlocker b(btnDesktop);
  btnDesktop->setChecked(FList.DesktopOn());
  for (int k = 0; k < kNoticeKinds; ++k) {
    const QSignalBlocker s(SoundActions[k]);
    SoundActions[k]->setChecked(FList.SoundOn(static_cast<TqmtNoticeKind>(k)));
  }
}

void TFRAMENotifications::SetTab(QTabWidget* aTabs, QWidget* aPage) {
  FTabs = aTabs;
  FPage = aPage;
  connect(aTabs, &QTabWidget::currentChanged, this, [this](int) {
    // Switching to this page clears the count. Switching to any other page leaves it as it is.
    if (FTabs->currentWidget() == FPage && FUnseen) {
      FUnseen = 0;
      ShowCaption();
    }
  });
}

void TFRAMENotifications::ShowCaption() {
  if (!FTabs) return;
  const int i = FTabs->indexOf(FPage);
  // An unseen count of 3 gives "Notifications (3)", and 0 gives plain "Notifications". If the page
  // is not in the tabs, indexOf returns -1 and the caption is left alone.
  if (i >= 0) FTabs->setTabText(i, FUnseen ? QString("Notifications (%1)").arg(FUnseen) : QString("Notifications"));
}

void TFRAMENotifications::Add(const TqmtNotice& n) {
  // Each notice is inserted at row 0, so the newest notice is always on top.
  grid->insertRow(0);
  const QString lTexts[] = {n.Time.toString("hh:mm:ss"), NoticeKindText(n.Kind), n.Title, n.Body};
  for (int c = 0; c < 4; ++c) {
    auto* lItem = new QTableWidgetItem(lTexts[c]);
    // Refused and unknown notices are drawn in red in every one of their cells.
    if (n.Kind == TqmtNoticeKind::nkRefused || n.Kind == TqmtNoticeKind::nkUnknown) lItem->setForeground(QColor(200, 0, 0));
    grid->setItem(0, c, lItem);
  }
  // Once the row count passes kKept, setRowCount drops the bottom rows, which are the oldest.
  if (grid->rowCount() > static_cast<int>(TqmtNotifications::kKept)) grid->setRowCount(static_cast<int>(TqmtNotifications::kKept));
}
