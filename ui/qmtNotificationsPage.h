// The "Notifications" page: every notice of the session, the newest on top ("Time", "Kind", "What",
// "Details"), "Clear", "Desktop" (desktop notifications on or off) and "Sounds" (a sound per kind,
// each switchable). Its tab says how many came while another page was shown ("Notifications (3)").
// UI thread only; the list it shows is the window's and outlives it.
#pragma once

#include <QAction>
#include <QTableWidget>
#include <QToolBar>

#include "qmtNotifications.h"
#include "qmtTraderFormBase.h"

class QTabWidget;

class TFRAMENotifications : public TFRAMEBase {
public:
  explicit TFRAMENotifications(TqmtNotifications& aList, QWidget* aParent = nullptr);
  ~TFRAMENotifications() override;

  QToolBar* noticesBar;
  QAction* btnClear;
  QAction* btnDesktop;
  QAction* btnSounds;
  QAction* SoundActions[kNoticeKinds];
  QTableWidget* grid;

  // The tab whose caption counts the unseen notices.
  void SetTab(QTabWidget* aTabs, QWidget* aPage);
  int Unseen() const { return FUnseen; }
  // The choices shown again (after they were read from the settings file).
  void ShowChoices();

private:
  void Add(const TqmtNotice& aNotice);
  void ShowCaption();
  TqmtNotifications& FList;
  QTabWidget* FTabs = nullptr;
  QWidget* FPage = nullptr;
  int FUnseen = 0;
};
