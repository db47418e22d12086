/*
 * Turns trading events into notices and presents them. TqmtTradeNotices gets order records,
 * command results and connection changes on worker threads, decides under one lock what is news,
 * and queues each notice to the list's thread. There TqmtNotifications drops any key it has
 * already seen and stamps the time. It hands the notice to TqmtDesktopNotifier when desktop
 * notices are on, beeps when a sound is wanted but no server will play it, and keeps the newest
 * kKept. The desktop notifier sends Notify calls without waiting and remembers each group's last
 * id so that the next notice replaces it.
 */
#include "qmtNotifications.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include "qmtSystem.h"
#include "qmtTraderAlerts.h"
#include "qmtTraderClient.h"
#include "qmtTraderSettings.h"

namespace {

// Serves both as the bus name and as the interface name of the Notify call.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kSection = "Notifications";

QString Q(const std::string& aText) { return QString::fromStdString(aText); }

}  // namespace

QString NoticeKindText(TqmtNoticeKind aKind) {
  switch (aKind) {
    case TqmtNoticeKind::nkAlert: return "Alert";
    case TqmtNoticeKind::nkFill: return "Fill";
    case TqmtNoticeKind::nkPartialFill: return "Partial fill";
    case TqmtNoticeKind::nkTriggered: return "Triggered";
    case TqmtNoticeKind::nkRefused: return "Refused";
    case TqmtNoticeKind::nkUnknown: return "Unknown outcome";
    case TqmtNoticeKind::nkConnection: return "Connection";
    case TqmtNoticeKind::nkUnprotected: return "Unprotected";
  }
  return {};
}

// Removes spaces and upper-cases the first letter and the letter after each space: "Partial fill"
// becomes "PartialFill" and "Unknown outcome" becomes "UnknownOutcome".
std::string NoticeKindKey(TqmtNoticeKind aKind) {
  std::string lKey = NoticeKindText(aKind).toStdString();
  std::string lOut;
  bool lUpper = true;
  for (char c : lKey) {
    if (c == ' ') {
      lUpper = true;
      continue;
    }
    lOut.push_back(lUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    lUpper = false;
  }
  return lOut;
}

// ---- the desktop's notifications -----------------------------------------------------------------

TqmtDesktopNotifier::TqmtDesktopNotifier(QDBusConnection aBus, QObject* aParent) : QObject(aParent), FBus(aBus) {
  // Without a bus, no watcher or query is made and FServer stays false, so Post beeps whenever
  // sound is on.
  if (!FBus.isConnected()) return;
  // Whether a server runs, asked once without waiting, then followed.
  auto* lWatcher = new QDBusServiceWatcher(kService, FBus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(lWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& aNewOwner) { FServer = !aNewOwner.isEmpty(); });
  QDBusMessage lAsk = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                     "NameHasOwner");
  lAsk << QString(kService);
  auto* lPending = new QDBusPendingCallWatcher(FBus.asyncCall(lAsk), this);
  connect(lPending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<bool> r = *w;
    // The reply can only raise the flag, so it does not undo an owner change reported before it
    // arrived.
    if (!r.isError()) FServer = FServer || r.value();
    w->deleteLater();
  });
}

QString TqmtDesktopNotifier::SoundName(TqmtNoticeKind aKind) {
  switch (aKind) {
    case TqmtNoticeKind::nkAlert: return "alarm-clock-elapsed";
    case TqmtNoticeKind::nkFill: return "complete";
    case TqmtNoticeKind::nkPartialFill: return "message-new-instant";
    case TqmtNoticeKind::nkTriggered: return "dialog-information";
    case TqmtNoticeKind::nkRefused: return "dialog-error";
    case TqmtNoticeKind::nkUnknown: return "dialog-warning";
    case TqmtNoticeKind::nkConnection: return "network-connectivity-lost";
    case TqmtNoticeKind::nkUnprotected: return "dialog-error";
  }
  return {};
}

void TqmtDesktopNotifier::Show(const TqmtNotice& aNotice, bool aSound) {
  if (!FBus.isConnected()) return;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, "/org/freedesktop/Notifications", kService, "Notify");
  // A group already answered passes the server's id back as replaces_id, so the old notification
  // is replaced; an empty group, or one not yet answered, sends 0 and opens a new notification.
  const auto lShown = aNotice.Group.empty() ? FShown.end() : FShown.find(aNotice.Group);
  const std::uint32_t lReplaces = lShown == FShown.end() ? 0 : lShown->second;
  QVariantMap lHints;
  lHints["category"] = aNotice.Kind == TqmtNoticeKind::nkConnection ? "network" : "x-qmt.trading";
  lHints["desktop-entry"] = "qmtTrader";  // data/qmtTrader.desktop
  const bool lUrgent = aNotice.Kind == TqmtNoticeKind::nkRefused || aNotice.Kind == TqmtNoticeKind::nkUnknown ||
                       aNotice.Kind == TqmtNoticeKind::nkUnprotected;
  // Uses the notification spec's byte values: 2, critical, for refused, unknown and unprotected
  // notices, and 1, normal, for the rest.
  lHints["urgency"] = QVariant::fromValue<uchar>(lUrgent ? 2 : 1);
  if (aSound) lHints["sound-name"] = aNotice.Sound.isEmpty() ? SoundName(aNotice.Kind) : aNotice.Sound;
  else lHints["suppress-sound"] = true;
  // Arguments follow Notify's order: application name, replaces id, empty icon, summary, body, no
  // actions, hints and the expiry, where -1 leaves the timeout to the server.
  m << QString("qmtTrader") << QVariant::fromValue<uint>(lReplaces) << QString() << aNotice.Title << aNotice.Body << QStringList()
    << lHints << (aNotice.Kind == TqmtNoticeKind::nkUnprotected ? 0 : -1);  // 0: stays until dismissed
  auto* lPending = new QDBusPendingCallWatcher(FBus.asyncCall(m), this);
  connect(lPending, &QDBusPendingCallWatcher::finished, this, [this, lGroup = aNotice.Group](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> r = *w;
    if (r.isError()) {
      ++FFailed;
    } else {
      ++FDelivered;
      // Only a successful reply records the group's id, so after a failure the group's next notice
      // opens a new notification.
      if (!lGroup.empty()) FShown[lGroup] = r.value();
    }
    w->deleteLater();
  });
}

// ---- the list ------------------------------------------------------------------------------------

TqmtNotifications::TqmtNotifications(QObject* aParent) : QObject(aParent) {}

void TqmtNotifications::LoadChoices() {
  TqmtIniFile& f = GetTraderSettings();
  FDesktopOn = f.ReadBool(kSection, "Desktop", true);
  for (int k = 0; k < kNoticeKinds; ++k) FSound[k] = f.ReadBool(kSection, "Sound." + NoticeKindKey(static_cast<TqmtNoticeKind>(k)), true);
}

void TqmtNotifications::SetDesktopOn(bool aOn) {
  FDesktopOn = aOn;
  GetTraderSettings().WriteBool(kSection, "Desktop", aOn);
}

void TqmtNotifications::SetSoundOn(TqmtNoticeKind aKind, bool aOn) {
  FSound[static_cast<int>(aKind)] = aOn;
  GetTraderSettings().WriteBool(kSection, "Sound." + NoticeKindKey(aKind), aOn);
}

bool TqmtNotifications::Post(TqmtNotice aNotice) {
  // A notice with an empty key is never treated as a duplicate. Keys are kept after ClearList, so
  // an event cleared from the list is still not posted again.
  if (!aNotice.Key.empty() && !FKeys.insert(aNotice.Key).second) return false;
  aNotice.Time = QDateTime::currentDateTime();
  const bool lSound = SoundOn(aNotice.Kind);
  const bool lDesktop = FDesktop && FDesktopOn;
  if (lDesktop) FDesktop->Show(aNotice, lSound);
  // The server plays the sound where one runs; without one the window beeps.
  if (lSound && !(lDesktop && FDesktop->ServerRunning())) {
    QApplication::beep();
    if (OnBeep) OnBeep(aNotice.Kind);
  }
  FNotices.push_back(std::move(aNotice));
  if (FNotices.size() > kKept) FNotices.pop_front();
  if (OnAdded) OnAdded(FNotices.back());
  return true;
}

void TqmtNotifications::ClearList() { FNotices.clear(); }

// ---- the trading events --------------------------------------------------------------------------

void TqmtTradeNotices::Attach(TqmtTraderClient& aClient) {
  // Detaching first makes a second Attach replace the earlier registrations rather than add to
  // them.
  Detach();
  FSinceMs = UnixNowMs();
  FConnected = aClient.Connected();
  FRegistrations.push_back(aClient.ListenOrder({this, &TqmtTradeNotices::OrderEvent}));
  FRegistrations.push_back(aClient.ListenCommandResult({this, &TqmtTradeNotices::CommandEvent}));
  FRegistrations.push_back(aClient.ListenConnect({this, &TqmtTradeNotices::ConnectEvent}));
  FRegistrations.push_back(aClient.ListenDisconnect({this, &TqmtTradeNotices::DisconnectEvent}));
}

void TqmtTradeNotices::Detach() { FRegistrations.clear(); }

void TqmtTradeNotices::Send(TqmtNotice aNotice) {
  // To the list's thread; dropped with the list.
  QMetaObject::invokeMethod(&FList, [l = &FList, n = std::move(aNotice)]() mutable { l->Post(std::move(n)); }, Qt::QueuedConnection);
}

void TqmtTradeNotices::OnOrder(const TqmtTraderOrder& o) {
  if (o.Id().empty()) return;
  const std::string& s = o.OrderStatus();
  std::vector<TqmtNotice> lNotices;
  {
    std::lock_guard g(FLock);
    auto [lAt, lFirst] = FOrders.try_emplace(o.Id());
    TOrderSeen& k = lAt->second;
    // First seen: news only when it changed since the program listens (it filled while away). An
    // order of unknown outcome is told by the command's result when it is found: not here again.
    const bool lNews = (!lFirst || (o.UpdateTime() > 0 && o.UpdateTime() >= FSinceMs)) && k.Status != "UNKNOWN";
    const std::string lWhat = o.OrderSide() + " " + AlertNumberText(o.Size()) + " " + o.Symbol();
    const long double lPrice = o.AveragePrice() > 0 ? o.AveragePrice() : o.Price();
    const std::string lPriceText = lPrice > 0 ? " at " + AlertNumberText(lPrice) : std::string();
    auto lNotice = [&](TqmtNoticeKind aKind, const std::string& aTitle, const std::string& aBody, const std::string& aKey) {
      TqmtNotice n;
      n.Kind = aKind;
      n.Key = aKey;
      n.Group = "order:" + o.Id();
      n.Title = Q(aTitle);
      n.Body = Q(aBody);
      lNotices.push_back(std::move(n));
    };
    // Triggered is set even when the record is not news, so an order seen triggered before
    // listening never announces it later.
    if ((s == "TRIGGERED" || s == "TRIGGERING") && !k.Triggered) {
      k.Triggered = true;
      if (lNews)
        lNotice(TqmtNoticeKind::nkTriggered, "Triggered: " + lWhat,
                o.Symbol() + " " + o.OrderSide() + " " + AlertNumberText(o.Size()) + " " + o.OrderType() +
                    (o.StopPrice() > 0 ? " stop " + AlertNumberText(o.StopPrice()) : std::string()) + " · " + s,
                "trig:" + o.Id());
    }
    // Filled: once, whatever the records that say it (the answer, the stream, a snapshot); partly
    // filled: at each new amount.
    if (s == "FILLED") {
      // Checked against the stored status, so a second FILLED record from another source adds
      // nothing; the fill key also makes the list drop a repeat.
      if (k.Status != "FILLED" && lNews)
        lNotice(TqmtNoticeKind::nkFill, "Filled: " + lWhat,
                o.Symbol() + " " + o.OrderSide() + " " + AlertNumberText(o.Filled() > 0 ? o.Filled() : o.Size()) + lPriceText + " · " + s,
                "fill:" + o.Id());
    } else if (o.Filled() > k.Filled && k.Status != "FILLED" && lNews) {
      // The key carries the filled amount, so each new amount is its own event: 2 and then 5 of 10
      // give two notices, and a second record at 5 gives none.
      lNotice(TqmtNoticeKind::nkPartialFill, "Partly filled: " + lWhat,
              o.Symbol() + " " + o.OrderSide() + " " + AlertNumberText(o.Filled()) + " of " + AlertNumberText(o.Size()) + lPriceText + " · " + s,
              "part:" + o.Id() + ":" + AlertNumberText(o.Filled()));
    }
    if (s == "REJECTED" && k.Status != s && lNews)
      lNotice(TqmtNoticeKind::nkRefused, "Rejected: " + lWhat, o.Symbol() + " " + o.OrderSide() + " " + AlertNumberText(o.Size()) + lPriceText + " · " + s,
              "rej:" + o.Id());
    if (o.Filled() > k.Filled) k.Filled = o.Filled();
    // Once FILLED is stored the status no longer changes, and the filled amount only grows, so a
    // late record raises no partial-fill notice.
    if (k.Status != "FILLED") k.Status = s;  // a late, older record does not undo a fill
  }
  // Notices are collected under the lock and sent after it is released, so no queuing happens
  // while FLock is held.
  for (TqmtNotice& n : lNotices) Send(std::move(n));
}

void TqmtTradeNotices::OnCommand(const TqmtTraderCommandResult& r) {
  if (r.Kind == TqmtTraderCommandKind::tckTask) return;  // connecting and such report themselves
  TqmtNotice n;
  // Ticket and outcome together form the key, so one command can report unknown and later settled,
  // each once.
  n.Key = "cmd:" + std::to_string(r.Ticket) + ":" + std::to_string(static_cast<int>(r.Outcome));
  n.Group = r.ClientOrderId.empty() ? std::string() : "order:" + r.ClientOrderId;
  const std::string lBody = r.Description + (r.Status.empty() ? std::string() : " · " + r.Status) +
                            (r.Message.empty() ? std::string() : ": " + r.Message);
  switch (r.Outcome) {
    case TqmtTraderOutcome::tocAccepted: return;
    case TqmtTraderOutcome::tocRefused:
      n.Kind = TqmtNoticeKind::nkRefused;
      n.Title = r.Kind == TqmtTraderCommandKind::tckOrder ? "Order refused" : r.Kind == TqmtTraderCommandKind::tckModify ? "Change refused" : "Cancel refused";
      break;
    case TqmtTraderOutcome::tocUnknown:
      n.Kind = TqmtNoticeKind::nkUnknown;
      n.Title = "Outcome unknown: being looked up";
      break;
    case TqmtTraderOutcome::tocSettled:
      n.Kind = TqmtNoticeKind::nkUnknown;
      n.Title = "Outcome known: the order is on the exchange";
      break;
    case TqmtTraderOutcome::tocNotPlaced:
      n.Kind = TqmtNoticeKind::nkUnknown;
      n.Title = "Outcome known: the order was not placed";
      break;
  }
  n.Body = Q(lBody);
  Send(std::move(n));
}

void TqmtTradeNotices::OnConnect() {
  TqmtNotice n;
  {
    std::lock_guard g(FLock);
    FConnected = true;
    FUserDisconnect = false;
    if (!FLost) return;  // the first connection, or back after the user's own disconnection
    FLost = false;
    n.Kind = TqmtNoticeKind::nkConnection;
    // Uses the same FOutages value as the lost notice's key, so each outage's pair of notices has
    // keys of its own and neither is dropped by the list.
    n.Key = "conn:back:" + std::to_string(FOutages);
    n.Group = "connection";
    n.Title = "Connection back";
    // Whole seconds, truncated: lost at 1000000 ms and back at 1012500 ms reads 12 s.
    const std::int64_t lSeconds = (UnixNowMs() - FLostAtMs) / 1000;
    n.Body = QString("The stream connection to the exchange is back after %1 s.").arg(lSeconds);
    n.Sound = "network-connectivity-established";
  }
  Send(std::move(n));
}

void TqmtTradeNotices::OnDisconnect() {
  TqmtNotice n;
  {
    std::lock_guard g(FLock);
    const bool lWas = FConnected;
    FConnected = false;
    // Only a drop from a connected state counts, once per outage, and never while the user asked
    // to disconnect; OnConnect clears that flag.
    if (!lWas || FLost || FUserDisconnect) return;
    FLost = true;
    FLostAtMs = UnixNowMs();
    // Incrementing first gives each outage a new key, so a second loss is not dropped as a repeat
    // of the first.
    ++FOutages;
    n.Kind = TqmtNoticeKind::nkConnection;
    n.Key = "conn:lost:" + std::to_string(FOutages);
    n.Group = "connection";
    n.Title = "Connection lost";
    n.Body = "The stream connection to the exchange was lost; connecting again. Prices and orders shown are not live.";
  }
  Send(std::move(n));
}
