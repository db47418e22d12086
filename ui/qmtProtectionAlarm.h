// The alarm of a position left without the protection the trader asked for: a red bar across the
// top of the main window that stays until the trader acts or dismisses it, with one click to close
// the position at market or to set a new stop. Shown for every alarm the trader client raises (a
// stop-loss or take-profit refused, cancelled by the exchange, or missing after a restart), ended
// when the client ends it (the position went flat). UI thread only; the window feeds it.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <functional>
#include <map>
#include <string>

#include "qmtTraderClient.h"

class TFRAMEProtectionAlarm : public QFrame {
public:
  explicit TFRAMEProtectionAlarm(QWidget* aParent = nullptr);
  // An alarm raised (shown, newest first) or ended (gone); the bar hides with the last.
  void Show(const TqmtTraderProtectionAlarm& aAlarm);
  // The alarms standing, by key.
  const std::map<std::string, TqmtTraderProtectionAlarm>& Alarms() const { return FAlarms; }
  // Symbol -> the alarm's text, for the frames that mark unprotected positions.
  std::map<std::string, std::string> BySymbol() const;
  const TqmtTraderProtectionAlarm* Current() const;

  // What the buttons ask for (the window carries it out): the alarm shown.
  std::function<void(const TqmtTraderProtectionAlarm&)> OnCloseAtMarket, OnNewStop, OnDismiss;

  QLabel* lblAlarm;
  QPushButton *btnClose, *btnNewStop, *btnDismiss;

private:
  std::map<std::string, TqmtTraderProtectionAlarm> FAlarms;
  std::string FCurrent;  // the key shown
  void Refresh();
};
