// The "Alerts" page: the market's price alerts in a table ("Symbol", "Condition", "State", "Fired",
// "Price"), with "New", "Edit", "On/Off", "Re-arm" and "Delete" (several rows at once where it makes
// sense; a double-click edits). Alerts are set here, from the watch list's menu and from a chart
// (right-click at a price); they are kept in the settings file, per market ("[Alerts]" on spot,
// "[Alerts.USDM]", "[Alerts.COINM]"), written at every change and when one fires, taking in what
// another program sharing the file added or deleted meanwhile.
//
// Threads and lifetime: the page lives on the UI thread and owns the alert book. Start registers a
// ticker listener with the trader client (stream thread: the book's OnPrice, nothing else); an alert
// that fires is posted back to the page (dropped if the page has gone) where it becomes a notice, the
// row's new state and a write of the file. The registration is a member declared after the book, so
// it ends first and no price reaches a book being destroyed. The page holds the streams of every
// symbol with an armed alert, so its prices keep coming when no page or watch-list row has it.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolBar>

#include <map>
#include <memory>
#include <string>

#include "qmtTraderAlerts.h"
#include "qmtTraderClient.h"
#include "qmtTraderFormBase.h"

class TqmtNotifications;

class TFRAMEAlerts : public TFRAMEBase {
public:
  explicit TFRAMEAlerts(TqmtNotifications& aNotices, QWidget* aParent = nullptr);
  ~TFRAMEAlerts() override;

  QToolBar* alertsBar;
  QAction* btnNew;
  QAction* btnEdit;
  QAction* btnSwitch;  // "On/Off"
  QAction* btnRearm;
  QAction* btnDelete;
  QTableWidget* grid;

  // The market's alerts from the settings file, and listening to aClient's prices (after the sign-in).
  void Start(TqmtTraderClient& aClient, const std::string& aMarket);
  TqmtAlertBook& Book() { return FBook; }
  // Asks for a new alert in the dialog, filled in with these (aPrice 0: the last price known).
  void AskNewAlert(const std::string& aSymbol, TqmtAlertKind aKind = TqmtAlertKind::akAbove, long double aPrice = 0);
  // Adds an alert as it is (a chart's right-click); false with the reason in aProblem when it is not
  // one.
  bool AddAlert(const TqmtAlert& aAlert, std::string* aProblem = nullptr);
  // The rows again from the book.
  void Refresh();
  // Said in the window's status bar (set by the window).
  std::function<void(const std::string&)> OnMessage;

  // What the tool bar's buttons do, on the selected rows.
  void EditSelected();
  void SwitchSelected();
  void RearmSelected();
  void DeleteSelected();

private:
  void OnTickerEvent(TObject*, const TqmtTraderTicker& aTicker);
  std::vector<int> SelectedIds() const;
  void Fired(const TqmtAlertFire& aFire);
  void Store();
  void HoldSymbols();
  // The dialog for aAlert: true with the alert as the user left it.
  bool Ask(TqmtAlert& aAlert, const QString& aTitle);

  TqmtNotifications& FNotices;
  std::string FSection;
  TqmtTraderClient* FClient = nullptr;
  std::map<std::string, std::unique_ptr<TqmtTraderStreamHold>> FHolds;
  TqmtAlertBook FBook;
  TqmtRegistration FTicker;  // after the book: ends first
};

// The alert dialog: symbol, condition ("Crosses above", "Crosses below", "Moves by"), price, or
// percent and minutes. "Ok" is refused with the reason while the entries do not make an alert.
class TFRMAlertEdit : public TFRMTraderBaseModal {
public:
  TFRMAlertEdit(const TqmtAlert& aAlert, QWidget* aParent = nullptr);
  QComboBox* cboSymbol;
  QComboBox* cboKind;
  QLineEdit* txtPrice;
  QDoubleSpinBox* spnPercent;
  QSpinBox* spnMinutes;
  class QLabel* lblProblem;
  TqmtAlert Alert() const;

protected:
  void DoOk() override;

private:
  void ShowKind();
  TqmtAlert FAlert;
};
