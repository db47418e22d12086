// What the client tells the user when something happens while another page is shown: alerts that
// fired, fills and partial fills, conditional orders that triggered, refusals, orders whose outcome is
// not known (and how it came out), and the stream connection lost and back.
//
//   TqmtNotifications   the list in the window, each event once (by its key), a desktop notification
//                       and a sound per kind that the user can switch off; [Notifications] in the
//                       settings file keeps the choices. UI thread only.
//   TqmtDesktopNotifier freedesktop notifications over D-Bus (org.freedesktop.Notifications.Notify),
//                       sent asynchronously: the UI thread never waits for the bus. The sound is the
//                       notification server's (the "sound-name" hint, "suppress-sound" when off);
//                       where no server runs the window beeps instead.
//   TqmtTradeNotices    turns the trader client's order records, command results and connection
//                       events into notices. Its listeners run on the stream thread, the account
//                       worker and the command queue's worker; they keep what each order showed last
//                       under one lock and post each notice to the list's thread (a post still queued
//                       when the list goes is dropped with it). Its registrations end in its
//                       destructor, before the list it posts to.
#pragma once

#include <QDateTime>
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qmtTraderCommands.h"
#include "qmtTraderListeners.h"
#include "qmtTraderMarketData.h"

class TqmtTraderClient;

enum class TqmtNoticeKind : std::uint8_t {
  nkAlert,
  nkFill,
  nkPartialFill,
  nkTriggered,
  nkRefused,
  nkUnknown,  // an order of unknown outcome, and what it turned out to be
  nkConnection,
  nkUnprotected,  // a position left without the stop (or take-profit) asked for
};
constexpr int kNoticeKinds = 8;

// "Alert", "Fill", "Partial fill", "Triggered", "Refused", "Unknown outcome", "Connection", "Unprotected"
QString NoticeKindText(TqmtNoticeKind aKind);
// The settings key of the kind's sound: "Alert", "Fill", "PartialFill", ...
std::string NoticeKindKey(TqmtNoticeKind aKind);

struct TqmtNotice {
  TqmtNoticeKind Kind = TqmtNoticeKind::nkAlert;
  std::string Key;    // one event, one key: a second notice with it is dropped
  std::string Group;  // notices of one thing (an order) replace each other on the desktop
  QString Title, Body;
  QString Sound;      // the sound theme's name when not the kind's own
  QDateTime Time;     // set by Post
};

class TqmtDesktopNotifier : public QObject {
  Q_OBJECT
public:
  // On the session bus unless told another (tests use a private one).
  explicit TqmtDesktopNotifier(QDBusConnection aBus = QDBusConnection::sessionBus(), QObject* aParent = nullptr);
  // Sends one notification; with aSound the kind's sound name, else "suppress-sound". Nothing when
  // the bus is not connected.
  void Show(const TqmtNotice& aNotice, bool aSound);
  // A notification server owns its name on the bus now (as last heard: asked at start, then
  // followed as it comes and goes).
  bool ServerRunning() const { return FServer; }
  // Answers and failures so far.
  int Delivered() const { return FDelivered; }
  int Failed() const { return FFailed; }
  // The sound theme's name for a kind ("message-new-instant", "complete", ...).
  static QString SoundName(TqmtNoticeKind aKind);

private:
  QDBusConnection FBus;
  bool FServer = false;
  int FDelivered = 0, FFailed = 0;
  std::map<std::string, std::uint32_t> FShown;  // group -> the server's id of its last notification
};

class TqmtNotifications : public QObject {
  Q_OBJECT
public:
  explicit TqmtNotifications(QObject* aParent = nullptr);
  // Where desktop notifications go; none shows the list only.
  void SetDesktop(TqmtDesktopNotifier* aNotifier) { FDesktop = aNotifier; }
  TqmtDesktopNotifier* Desktop() const { return FDesktop; }

  // Adds a notice (UI thread): false when its key came before (nothing shown twice for one event).
  bool Post(TqmtNotice aNotice);
  // The newest last; at most kKept.
  const std::deque<TqmtNotice>& Notices() const { return FNotices; }
  static constexpr std::size_t kKept = 1000;
  void ClearList();

  // The user's choices, from and to [Notifications] (Desktop, Sound.<Kind>).
  bool DesktopOn() const { return FDesktopOn; }
  void SetDesktopOn(bool aOn);
  bool SoundOn(TqmtNoticeKind aKind) const { return FSound[static_cast<int>(aKind)]; }
  void SetSoundOn(TqmtNoticeKind aKind, bool aOn);
  void LoadChoices();

  // Called for each notice added (the list's page shows it); and for each sound the window played
  // itself (no notification server), for tests.
  std::function<void(const TqmtNotice&)> OnAdded;
  std::function<void(TqmtNoticeKind)> OnBeep;

private:
  TqmtDesktopNotifier* FDesktop = nullptr;
  std::deque<TqmtNotice> FNotices;
  std::unordered_set<std::string> FKeys;
  bool FDesktopOn = true;
  bool FSound[kNoticeKinds] = {true, true, true, true, true, true, true, true};
};

class TqmtTradeNotices {
public:
  explicit TqmtTradeNotices(TqmtNotifications& aList) : FList(aList) {}
  ~TqmtTradeNotices() { Detach(); }
  TqmtTradeNotices(const TqmtTradeNotices&) = delete;
  TqmtTradeNotices& operator=(const TqmtTradeNotices&) = delete;

  // Listens to the client from now on (UI thread). Orders last changed before now are not news: an
  // order first seen filled earlier says nothing, one that filled while the program was away does.
  void Attach(TqmtTraderClient& aClient);
  void Detach();
  // The user asked for the disconnection: it is not a connection lost.
  void UserDisconnects(bool aAsked) { FUserDisconnect = aAsked; }

  // What the listeners do (public for tests that feed records directly); any thread.
  void OnOrder(const TqmtTraderOrder& aOrder);
  void OnCommand(const TqmtTraderCommandResult& aResult);
  void OnConnect();
  void OnDisconnect();
  // Since when (Unix ms) records are news.
  void SetSince(std::int64_t aMs) { FSinceMs = aMs; }

private:
  // The listeners' entry points.
  void OrderEvent(TObject*, const TqmtTraderOrder& aOrder) { OnOrder(aOrder); }
  void CommandEvent(TObject*, const TqmtTraderCommandResult& aResult) { OnCommand(aResult); }
  void ConnectEvent(TObject*) { OnConnect(); }
  void DisconnectEvent(TObject*) { OnDisconnect(); }
  void Send(TqmtNotice aNotice);
  struct TOrderSeen {
    std::string Status;
    long double Filled = 0;
    bool Triggered = false;
  };
  TqmtNotifications& FList;
  std::mutex FLock;
  std::unordered_map<std::string, TOrderSeen> FOrders;  // client order id -> last seen
  std::int64_t FSinceMs = 0;
  bool FConnected = false;
  bool FLost = false;
  int FOutages = 0;
  std::int64_t FLostAtMs = 0;
  std::atomic<bool> FUserDisconnect{false};
  std::vector<TqmtRegistration> FRegistrations;
};
