/*
 * Drives a trader client through a scripted stream server whose first connection is closed by the
 * server and whose second stays open, then checks that each connection subscribes the whole watch
 * list. RecordingClient turns each subscription and incoming message into a string under a lock,
 * so the stream thread can append while the test thread reads. Listener counts connect and
 * disconnect callbacks in atomics the test polls. The test also pins the client's heartbeat,
 * watchdog and TLS defaults, and checks that destroying the client reports one more disconnect.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "qmtTraderClient.h"
#include "qmtTraderData_Ticker.h"
#include "ws_peer.h"

using namespace qmt_test;

namespace {

// Records the subscriptions the exchange's part would send, from whatever thread they come.
class RecordingClient : public TqmtTraderClient {
public:
  void SubscribeTicker(const std::string& aSymbol) override { Add("ticker:" + aSymbol); }
  void SubscribeBookDepth(const std::string& aSymbol) override { Add("book:" + aSymbol); }
  void SubscribeTrades(const std::string& aSymbol) override { Add("trades:" + aSymbol); }
  void DoClientMessage(std::string_view aText) override { Add("message:" + std::string(aText)); }
  // Returns a copy taken under the lock, so callers never read the vector while the stream thread
  // grows it.
  std::vector<std::string> Calls() {
    std::lock_guard g(FLock);
    return FCalls;
  }

private:
  void Add(const std::string& aCall) {
    std::lock_guard g(FLock);
    FCalls.push_back(aCall);
  }
  std::mutex FLock;
  std::vector<std::string> FCalls;
};

struct Listener : TObject {
  std::atomic<int> connects{0}, disconnects{0};
  void OnConnect(TObject*) { ++connects; }
  void OnDisconnect(TObject*) { ++disconnects; }
};

}  // namespace

TEST(TraderStream, EveryReconnectionSubscribesTheWatchListAgain) {
  // The process id in the folder name keeps concurrent runs from sharing table files.
  const auto lDir = std::filesystem::temp_directory_path() / ("qmt_stream_" + std::to_string(::getpid()));
  SetTraderDataFolder(lDir.string());
  FreeTraderData();
  for (const char* lSymbol : {"ETHUSDT", "BTCUSDT"}) {
    TqmtTraderTicker lTicker;
    lTicker.SetSymbol(lSymbol);
    GetTraderDataTicker().UpdateTicker(lTicker);
  }
  // The first connection is closed by the server after a moment; the second stays.
  ScriptedServer lServer([](int s, int aIndex) {
    if (aIndex == 0) {
      WsAccept(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The server closes only the first connection, then waits up to 1000 ms for the client's
      // answering frame so the close completes.
      SendAll(s, WsServerFrame(0x88, "\x03\xE9"));
      WsReadClientFrame(s, 1000);
      return;
    }
    WsServe(s, true, nullptr, 3000);
  });
  Listener lListener;
  {
    RecordingClient lClient;
    lClient.RegisterOnConnect({&lListener, &Listener::OnConnect});
    lClient.RegisterOnDisconnect({&lListener, &Listener::OnDisconnect});
    auto& lWS = lClient.GetWSClient();
    EXPECT_EQ(lWS.NotifyEvents(), TwsNotifyEvent::neNoSync);
    EXPECT_TRUE(lWS.HeartBeat.Enabled);
    // Looked at every second, pinged only after 1.5 s of silence, dropped 8 s after an unanswered ping.
    EXPECT_EQ(lWS.HeartBeat.Interval, 1);
    EXPECT_EQ(lWS.HeartBeat.OnlyAfterSilenceMs, 1500);
    EXPECT_EQ(lWS.HeartBeat.Timeout, 8);
    EXPECT_TRUE(lWS.WatchDog.Enabled);
    EXPECT_EQ(lWS.WatchDog.Interval, 10);
    EXPECT_EQ(lWS.TLSOptions.Version, TwsTLSVersions::tls1_2);
    EXPECT_TRUE(lWS.TLSOptions.VerifyCertificate);
    lWS.WatchDog.TimeUnitMs = 20;  // ten "seconds" of 20 ms
    lWS.SetURL("ws://127.0.0.1:" + std::to_string(lServer.Port()) + "/ws");
    lClient.Connect();
    // Polls for up to 500 × 10 ms = 5 s for the second connect, which the watchdog brings about.
    for (int i = 0; i < 500 && lListener.connects < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(lListener.connects.load(), 2);
    EXPECT_EQ(lListener.disconnects.load(), 1);
    const std::vector<std::string> lOnce = {"ticker:BTCUSDT", "book:BTCUSDT", "trades:BTCUSDT",
                                            "ticker:ETHUSDT", "book:ETHUSDT", "trades:ETHUSDT"};
    std::vector<std::string> lTwice = lOnce;
    lTwice.insert(lTwice.end(), lOnce.begin(), lOnce.end());
    // Each symbol gets ticker, book and trades in that order, BTCUSDT before ETHUSDT although
    // ETHUSDT went in first; the reconnection repeats exactly the same six calls.
    EXPECT_EQ(lClient.Calls(), lTwice);
    lClient.GetWSClient().WriteData("echo me");
    // The twelve subscriptions come first, so a thirteenth entry means the server's reply to "echo
    // me" arrived.
    for (int i = 0; i < 200 && lClient.Calls().size() < 13; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lClient.Calls().back(), "message:echo me");
  }  // destroying the client disconnects first
  EXPECT_EQ(lListener.disconnects.load(), 2) << "destroying the client disconnected it first, and said so";
  TqmtTraderClient lIdle;
  lIdle.Disconnect();  // no stream client yet: nothing happens
  FreeTraderData();
  std::filesystem::remove_all(lDir);
}
