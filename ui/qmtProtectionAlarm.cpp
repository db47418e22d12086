/*
 * Keeps the protection alarms that are standing in a map by key and shows one of them, the current
 * one, in the bar. Show adds or removes an alarm and always ends in Refresh. Refresh hides the bar
 * when no alarm is current; otherwise it writes that alarm's symbol and text, plus a count of the
 * others. All three buttons go through one wrapper that looks up the current alarm at click time
 * and calls the matching callback only when both the alarm and the callback exist.
 */
#include "qmtProtectionAlarm.h"

#include <QHBoxLayout>

TFRAMEProtectionAlarm::TFRAMEProtectionAlarm(QWidget* aParent) : QFrame(aParent) {
  setObjectName("FRAMEProtectionAlarm");
  // Red and bold: nothing else in the window looks like it.
  setStyleSheet("#FRAMEProtectionAlarm { background: #c0161c; } #FRAMEProtectionAlarm QLabel { color: white; font-weight: bold; }");
  auto* lLayout = new QHBoxLayout(this);
  lLayout->setContentsMargins(8, 4, 8, 4);
  lblAlarm = new QLabel(this);
  lblAlarm->setObjectName("lblProtectionAlarm");
  lblAlarm->setWordWrap(true);
  btnClose = new QPushButton("Close position at market", this);
  btnClose->setObjectName("btnAlarmClose");
  btnNewStop = new QPushButton("Set a new stop...", this);
  btnNewStop->setObjectName("btnAlarmNewStop");
  btnDismiss = new QPushButton("Dismiss", this);
  btnDismiss->setObjectName("btnAlarmDismiss");
  lLayout->addWidget(lblAlarm, 1);
  for (QPushButton* b : {btnClose, btnNewStop, btnDismiss}) lLayout->addWidget(b);
  // lOn takes a pointer to one of the three callback members and returns a slot that reads that
  // member when clicked, so a handler the window assigns after construction is still the one
  // called.
  auto lOn = [this](std::function<void(const TqmtTraderProtectionAlarm&)> TFRAMEProtectionAlarm::*aWhat) {
    return [this, aWhat] {
      const TqmtTraderProtectionAlarm* a = Current();
      if (a && this->*aWhat) (this->*aWhat)(*a);
    };
  };
  connect(btnClose, &QPushButton::clicked, this, lOn(&TFRAMEProtectionAlarm::OnCloseAtMarket));
  connect(btnNewStop, &QPushButton::clicked, this, lOn(&TFRAMEProtectionAlarm::OnNewStop));
  connect(btnDismiss, &QPushButton::clicked, this, lOn(&TFRAMEProtectionAlarm::OnDismiss));
  // Hidden until the first alarm is raised; Refresh shows it.
  hide();
}

void TFRAMEProtectionAlarm::Show(const TqmtTraderProtectionAlarm& a) {
  // A raised alarm replaces any standing one with the same key and becomes the one shown.
  if (a.Raised) {
    FAlarms[a.Key] = a;
    FCurrent = a.Key;
  } else {
    FAlarms.erase(a.Key);
    // When the alarm being shown ends, the first key in the map's order takes its place. With none
    // left, the empty key makes Current() null and Refresh hides the bar.
    if (FCurrent == a.Key) FCurrent = FAlarms.empty() ? std::string() : FAlarms.begin()->first;
  }
  Refresh();
}

const TqmtTraderProtectionAlarm* TFRAMEProtectionAlarm::Current() const {
  const auto lIt = FAlarms.find(FCurrent);
  return lIt == FAlarms.end() ? nullptr : &lIt->second;
}

std::map<std::string, std::string> TFRAMEProtectionAlarm::BySymbol() const {
  std::map<std::string, std::string> r;
  // Two alarms for one symbol: the one later in key order overwrites the text.
  for (const auto& [k, a] : FAlarms) r[a.Symbol] = a.Text;
  return r;
}

void TFRAMEProtectionAlarm::Refresh() {
  const TqmtTraderProtectionAlarm* a = Current();
  if (!a) {
    hide();
    return;
  }
  QString lText = "UNPROTECTED " + QString::fromStdString(a->Symbol) + ": " + QString::fromStdString(a->Text);
  // With three alarms standing, the line ends "(and 2 more)".
  if (FAlarms.size() > 1) lText += QString(" (and %1 more)").arg(FAlarms.size() - 1);
  lblAlarm->setText(lText);
  show();
}
