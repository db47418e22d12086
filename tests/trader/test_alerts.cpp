// Price alerts against scripted prices: crossings and moves, once only, re-armed by the user, kept in
// the settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <thread>

#include "qmtIniFile.h"
#include "qmtTraderAlerts.h"

namespace {

// The leading 0 is only a placeholder: Add returns the id that the later tests pass to Rearm,
// SetEnabled, Find and Remove.
TqmtAlert Above(long double aPrice) { return {0, "BTCUSDT", TqmtAlertKind::akAbove, aPrice}; }
TqmtAlert Below(long double aPrice) { return {0, "BTCUSDT", TqmtAlertKind::akBelow, aPrice}; }
// A move alert has no price level, so Percent and Minutes are set after construction; the comma
// joins two plain assignments.
TqmtAlert Move(long double aPercent, int aMinutes) {
  TqmtAlert a{0, "BTCUSDT", TqmtAlertKind::akMove};
  a.Percent = aPercent, a.Minutes = aMinutes;
  return a;
}

// Seconds is an offset from a fixed base: Fires feeds base + Seconds * 1000, so tick {101, 60}
// arrives at 1'700'000'060'000 ms.
struct Tick {
  long double Price;
  std::int64_t Seconds;
};

// The indexes of the ticks at which the alert fired.
std::vector<int> Fires(const TqmtAlert& aAlert, const std::vector<Tick>& aTicks, std::vector<std::string>* aTexts = nullptr) {
  // Each case gets a fresh book, so no baseline or fired state carries over from the case before.
  TqmtAlertBook b;
  std::vector<int> lAt;
  int lTick = 0;
  // The stored index is right only if the fire event runs inside the OnPrice call that caused it;
  // every expected list depends on that.
  b.SetOnFire([&](const TqmtAlertFire& f) {
    lAt.push_back(lTick);
    if (aTexts) aTexts->push_back(f.Text);
    // By the time the event is delivered, the alert is already marked fired.
    EXPECT_TRUE(f.Alert.Fired);
  });
  b.Add(aAlert);
  for (; lTick < static_cast<int>(aTicks.size()); ++lTick)
    b.OnPrice("BTCUSDT", aTicks[static_cast<std::size_t>(lTick)].Price, 1'700'000'000'000 + aTicks[static_cast<std::size_t>(lTick)].Seconds * 1000);
  return lAt;
}

TEST(Alerts, CrossingsAndMovesFromScriptedPrices) {
  struct Case {
    const char* Name;
    TqmtAlert Alert;
    std::vector<Tick> Ticks;
    std::vector<int> Expected;
  };
  // Worked move cases. 102.01 against 100 is 2.01 %, and 101.9 is only 1.9 %, so index 3 fires.
  // 97.9 is 2.1 % below 100, so index 2 fires. At 301 s the 100 tick is outside the 300 s window,
  // and 102 against 101 is under 1 %. With 3 %, 103.5 at 350 s measures from the 100 low at 200 s
  // (3.5 %), because 103 at 0 s has left the window.
  const std::vector<Case> lCases = {
      {"above: fires on the tick that reaches the level", Above(100), {{99, 0}, {99.5, 1}, {100, 2}, {101, 3}}, {2}},
      {"above: not on the first tick, even far above", Above(100), {{105, 0}, {106, 1}, {101, 2}}, {}},
      {"above: from above, down and back up is a crossing", Above(100), {{105, 0}, {98, 1}, {100.01, 2}}, {2}},
      {"above: fires once, however often it crosses", Above(100), {{99, 0}, {101, 1}, {99, 2}, {101, 3}}, {1}},
      {"below: fires on the tick that reaches the level", Below(100), {{101, 0}, {100, 1}, {99, 2}}, {1}},
      {"below: a price never below does nothing", Below(100), {{101, 0}, {100.5, 1}, {102, 2}}, {}},
      {"below: not on the first tick", Below(100), {{90, 0}, {89, 1}}, {}},
      {"move up 2% in 5 min", Move(2, 5), {{100, 0}, {101, 60}, {101.9, 120}, {102.01, 180}}, {3}},
      {"move down 2% in 5 min", Move(2, 5), {{100, 0}, {99, 60}, {97.9, 120}, {97, 180}}, {2}},
      {"move: the low has left the window", Move(2, 5), {{100, 0}, {101, 200}, {102, 301}, {102.5, 400}}, {}},
      {"move: from the low within the window", Move(3, 5), {{103, 0}, {101, 100}, {100, 200}, {103.5, 350}}, {3}},
      {"move: not on the first tick", Move(1, 5), {{100, 0}}, {}},
      {"move: fires once", Move(1, 5), {{100, 0}, {102, 1}, {104, 2}, {90, 3}}, {1}},
  };
  // The case name is printed only when a case fails.
  for (const Case& c : lCases) EXPECT_EQ(Fires(c.Alert, c.Ticks), c.Expected) << c.Name;
}

TEST(Alerts, TheTextSaysWhatHappened) {
  std::vector<std::string> lTexts;
  Fires(Above(100), {{99, 0}, {100.5, 1}}, &lTexts);
  Fires(Move(2, 15), {{100, 0}, {97.5, 60}}, &lTexts);
  ASSERT_EQ(lTexts.size(), 2u);
  EXPECT_EQ(lTexts[0], "BTCUSDT crossed above 100 (100.5)");
  EXPECT_EQ(lTexts[1], "BTCUSDT moved down 2.5 % within 15 min (100 to 97.5)");
  // Condition states the rule without any current price; the fire text also gives the crossing
  // price or the start and end prices.
  EXPECT_EQ(Move(2.5, 15).Condition(), "moves 2.5 % within 15 min");
  EXPECT_EQ(Below(27100.5).Condition(), "crosses below 27100.5");
}

TEST(Alerts, RearmOffAndOtherSymbols) {
  TqmtAlertBook b;
  int lFired = 0;
  b.SetOnFire([&](const TqmtAlertFire&) { ++lFired; });
  const int lId = b.Add(Above(100));
  b.Add({0, "ETHUSDT", TqmtAlertKind::akBelow, 10});
  // A symbol's first price only sets the baseline: 99 then 100 fires, while ETHUSDT's 200 just
  // sets its start.
  b.OnPrice("BTCUSDT", 99, 0);
  b.OnPrice("ETHUSDT", 200, 0);
  b.OnPrice("BTCUSDT", 100, 1);
  EXPECT_EQ(lFired, 1);
  // A fired alert drops out of ArmedSymbols, so only ETHUSDT still needs a feed.
  EXPECT_EQ(b.ArmedSymbols(), std::vector<std::string>{"ETHUSDT"}) << "a fired alert needs no prices";
  b.OnPrice("BTCUSDT", 99, 2);
  b.OnPrice("BTCUSDT", 101, 3);
  EXPECT_EQ(lFired, 1) << "fired stays fired";

  // Re-armed, it starts again from the next price: 101 is already above, so only a new crossing fires.
  ASSERT_TRUE(b.Rearm(lId));
  // After Rearm the first price is a baseline again, and 101 already above the level does not
  // count.
  b.OnPrice("BTCUSDT", 101, 4);
  EXPECT_EQ(lFired, 1);
  b.OnPrice("BTCUSDT", 99, 5);
  b.OnPrice("BTCUSDT", 100, 6);
  EXPECT_EQ(lFired, 2);

  // Switched off: watched no more; switched on: from the next price.
  ASSERT_TRUE(b.Rearm(lId));
  ASSERT_TRUE(b.SetEnabled(lId, false));
  b.OnPrice("BTCUSDT", 99, 7);
  b.OnPrice("BTCUSDT", 101, 8);
  EXPECT_EQ(lFired, 2);
  ASSERT_TRUE(b.SetEnabled(lId, true));
  // Re-enabled, 101 is a new baseline, even though 99 and 101 arrived while it was off.
  b.OnPrice("BTCUSDT", 101, 9);
  EXPECT_EQ(lFired, 2);

  // Changed: watched as new; removed: gone.
  TqmtAlert a;
  ASSERT_TRUE(b.Find(lId, a));
  a.Price = 105;
  ASSERT_TRUE(b.Change(a));
  // After Change the alert starts over: 104 is the baseline and 105 reaches the new level, so it
  // fires.
  b.OnPrice("BTCUSDT", 104, 10);
  b.OnPrice("BTCUSDT", 105, 11);
  EXPECT_EQ(lFired, 3);
  ASSERT_TRUE(b.Remove(lId));
  // Rearm reports false for an id that is no longer in the book.
  EXPECT_FALSE(b.Rearm(lId));
  EXPECT_EQ(b.Alerts().size(), 1u);
  // The ETHUSDT alert still has its baseline of 200 from the start, so 10 reaches its level and
  // fires.
  b.OnPrice("ETHUSDT", 10, 12);
  EXPECT_EQ(lFired, 4);
}

TEST(Alerts, TheFireEventMayEditTheBook) {
  TqmtAlertBook b;
  int lFired = 0;
  b.SetOnFire([&](const TqmtAlertFire& f) {
    ++lFired;
    b.Rearm(f.Alert.Id);  // no dead lock: called outside the book's lock
  });
  b.Add(Above(100));
  // Sequence: 99 baseline, 101 fires and rearms, 99 new baseline, 101 fires again. All timestamps
  // are 0, since crossings ignore time.
  for (long double p : {99.0L, 101.0L, 99.0L, 101.0L}) b.OnPrice("BTCUSDT", p, 0);
  EXPECT_EQ(lFired, 2) << "re-armed at once, the next crossing fires again";
  b.OnPrice("BTCUSDT", 99, 0);
  b.OnPrice("BTCUSDT", 101, 0);
  EXPECT_EQ(lFired, 3);
}

TEST(Alerts, KeptInTheSettingsFile) {
  // The process id keeps runs in parallel from sharing one file.
  const auto lPath = std::filesystem::temp_directory_path() / ("qmt-alerts-" + std::to_string(::getpid()) + ".ini");
  {
    TqmtIniFile f(lPath.string());
    TqmtAlertBook b;
    b.Add(Above(27100.5));
    const int lMove = b.Add(Move(1.5, 30));
    // A very small price checks that the value survives the trip through text.
    b.Add({0, "ETHUSDT", TqmtAlertKind::akBelow, 0.00012345});
    b.SetEnabled(lMove, false);
    // 27000 is the baseline and 27200 crosses 27100.5 at 2000 ms; this is the fired state the
    // reload must show.
    b.OnPrice("BTCUSDT", 27000, 1000);
    b.OnPrice("BTCUSDT", 27200, 2000);
    b.Save(f, "Alerts");
    // Fewer alerts later: the old sections go.
    TqmtAlertBook lTwo;
    for (const TqmtAlert& a : b.Alerts()) lTwo.Add(a);
    lTwo.Remove(lTwo.Alerts().back().Id);
    lTwo.Save(f, "Alerts.USDM");
  }
  // A second file object reads back what the block above saved.
  TqmtIniFile f(lPath.string());
  TqmtAlertBook b;
  b.Load(f, "Alerts");
  const auto a = b.Alerts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Condition(), "crosses above 27100.5");
  EXPECT_TRUE(a[0].Fired);
  EXPECT_EQ(a[0].FiredAtMs, 2000);
  EXPECT_EQ(a[0].FiredPrice, 27200);
  EXPECT_FALSE(a[1].Enabled);
  EXPECT_EQ(a[1].Condition(), "moves 1.5 % within 30 min");
  EXPECT_EQ(a[2].Price, 0.00012345L);
  EXPECT_EQ(a[2].Symbol, "ETHUSDT");
  // Load replaces the book's contents, so the count is 2, not 5.
  b.Load(f, "Alerts.USDM");
  EXPECT_EQ(b.Alerts().size(), 2u);

  // A damaged entry is skipped, the others kept.
  TqmtIniFile g(lPath.string());
  // Two entries are damaged, one with an unknown kind and one with a negative price, leaving one
  // of the three.
  g.WriteString("Alerts.2", "Kind", "Sideways");
  g.WriteString("Alerts.3", "Price", "-1");
  b.Load(g, "Alerts");
  EXPECT_EQ(b.Alerts().size(), 1u);
  std::filesystem::remove(lPath);
}

TEST(Alerts, TwoProgramsSharingTheFileLoseNothing) {
  // Two programs open at once, each with its book, write the same settings file.
  const auto lPath = std::filesystem::temp_directory_path() / ("qmt-alerts-two-" + std::to_string(::getpid()) + ".ini");
  // The file is removed first, so both books start empty.
  std::filesystem::remove(lPath);
  TqmtIniFile f(lPath.string());
  TqmtAlertBook a, b;
  a.Load(f, "Alerts");
  b.Load(f, "Alerts");
  const int x = a.Add(Above(100));
  a.Save(f, "Alerts");
  b.Add(Below(90));
  // When b saves, it merges what is already in the file (a's alert) and ends up holding both.
  b.Save(f, "Alerts");  // takes in a's alert, keeps its own
  auto Conditions = [](const TqmtAlertBook& aBook) {
    std::vector<std::string> l;
    for (const TqmtAlert& e : aBook.Alerts()) l.push_back(e.Condition());
    std::sort(l.begin(), l.end());
    return l;
  };
  const std::vector<std::string> lBoth = {"crosses above 100", "crosses below 90"};
  EXPECT_EQ(Conditions(b), lBoth);
  a.Save(f, "Alerts");
  EXPECT_EQ(Conditions(a), lBoth);
  // One deletes an alert: the other drops it at its next write instead of writing it back.
  a.Remove(x);
  // Once a has removed x and saved, b's later save drops x instead of writing back its own copy.
  a.Save(f, "Alerts");
  b.Add(Move(3, 60));
  b.Save(f, "Alerts");
  EXPECT_EQ(Conditions(b), (std::vector<std::string>{"crosses below 90", "moves 3 % within 60 min"}));
  TqmtAlertBook c;
  c.Load(f, "Alerts");
  EXPECT_EQ(Conditions(c), Conditions(b));
  // An edit is written as the book that made it has it.
  TqmtAlert e = c.Alerts()[0];
  e.Price = 80;
  c.Change(e);
  c.Save(f, "Alerts");
  TqmtAlertBook d;
  d.Load(f, "Alerts");
  // c's edit wins: its save writes its own version of that alert over the one in the file.
  EXPECT_EQ(d.Alerts()[0].Condition(), "crosses below 80");
  EXPECT_EQ(d.Alerts().size(), 2u);
  std::filesystem::remove(lPath);
}

TEST(Alerts, EditsWhilePricesFlow) {
  // The stream thread feeds while the user adds and removes: no race (ThreadSanitizer), no lost alert.
  TqmtAlertBook b;
  std::atomic<int> lFired{0};
  b.SetOnFire([&](const TqmtAlertFire&) { ++lFired; });
  std::atomic<bool> lStop{false};
  std::thread lStream([&] {
    // Prices alternate 99 and 101, so any armed Above(100) alert past its baseline crosses on
    // every second tick.
    for (std::int64_t i = 0; !lStop; ++i) b.OnPrice("BTCUSDT", i % 2 ? 101 : 99, i);
  });
  // Each alert is removed right after Add while the stream thread is feeding, to race edits
  // against OnPrice.
  for (int i = 0; i < 200; ++i) b.Remove(b.Add(Above(100)));
  const int lKept = b.Add(Above(100));
  TqmtAlert a;
  while (!(b.Find(lKept, a) && a.Fired)) std::this_thread::yield();
  lStop = true;
  lStream.join();
  EXPECT_GE(lFired, 1);
}

}  // namespace
