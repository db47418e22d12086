/*
 * Connects Binance market and user-data streams, and Binance's WebSocket request APIs, to a
 * WebSocket client. The base stream class gets a listen key over HTTP before activation and puts
 * it in the stream URL. A timer keeps the key alive, and on disconnect the key is deleted, cleared
 * or kept. A background thread sends the SUBSCRIBE and UNSUBSCRIBE messages queued in an outbox,
 * at a paced rate. The spot and futures subclasses choose the stream and REST addresses, the
 * routes and the listen-key paths, and set up a REST client with the same account. The request
 * class sends JSON requests with string ids and blocks each caller until DoFilterMessage matches
 * the answer, the connection closes or the timeout passes; the user-data class subscribes again on
 * every connection.
 */
#include "qmtWebSocket_API_Binance.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "qmtBase_Helpers.h"
#include "qmtBinance_Signing.h"
#include "qmtBinance_Addresses.h"
#include "qmtJSON.h"

namespace {
// Thrown wherever Binance.US is combined with something the code rejects: the test network for
// spot, or any futures stream.
const char* const kNotUS = "Method Not supported by Binance.US";
}  // namespace

// Gives the level text of a partial depth stream; a value outside the three cases gives an empty
// string.
std::string DepthLevelText(TqmtWSBinanceDepthLevels aLevel) {
  switch (aLevel) {
    case TqmtWSBinanceDepthLevels::bde5: return "5";
    case TqmtWSBinanceDepthLevels::bde10: return "10";
    case TqmtWSBinanceDepthLevels::bde20: return "20";
  }
  return "";
}

// The enum's integer value indexes the table, so index 5 gives "1h" and index 14 gives "1M"; the
// table's order must follow the enum's.
std::string IntervalText(TqmtWSBinanceChartIntervals aInterval) {
  static const char* const kTexts[] = {"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h",
                                       "6h", "8h", "12h", "1d", "3d", "1w", "1M"};
  return kTexts[static_cast<int>(aInterval)];
}

// ---- base -----------------------------------------------------------------------------------------

TqmtWS_API_Binance_Base::TqmtWS_API_Binance_Base() {
  FRawMessages = true;
  // The sender thread starts with the object and runs SenderLoop until the destructor sets
  // FStopSender.
  FSender = std::thread([this] { SenderLoop(); });
}

// Order matters: the sender thread is stopped and joined first so it writes nothing more, then the
// keep-alive timer stops, then the timers parked by StopKeepAlive are deleted, and only then is
// the API unregistered from its client.
TqmtWS_API_Binance_Base::~TqmtWS_API_Binance_Base() {
  {
    std::lock_guard g(FSendLock);
    // Set under FSendLock so that the waiting predicate in SenderLoop sees it; the notify follows
    // once the lock is released.
    FStopSender = true;
  }
  FSendWake.notify_all();
  FSender.join();
  StopKeepAlive();
  // Taken out under FTimerLock and deleted outside it.
  std::vector<TqmtTimer*> lRetired;
  {
    std::lock_guard g(FTimerLock);
    lRetired.swap(FRetiredTimers);
  }
  for (auto* t : lRetired) delete t;
  if (Client()) Client()->UnRegisterAPI(this);
}

// Returns a copy under FKeyLock, because the key is written from activation, disconnect and the
// message filter.
std::string TqmtWS_API_Binance_Base::ListenKey() const {
  std::lock_guard g(FKeyLock);
  return FListenKey;
}

// With no client only the TLS version is set, to 1.2; otherwise the API version, IO handler,
// version, verification and root certificate file come from the client's TLS options.
void TqmtWS_API_Binance_Base::CopyClientTLS(TqmtSocketTLS_Options& aTarget) const {
  if (!Client()) {
    aTarget.Version = TwsTLSVersions::tls1_2;
    return;
  }
  const TqmtSocketTLS_Options& lSource = Client()->TLSOptions;
  aTarget.OpenSSL_Options.APIVersion = lSource.OpenSSL_Options.APIVersion;
  aTarget.IOHandler = lSource.IOHandler;
  aTarget.Version = lSource.Version;
  // Requests that carry the API key verify the server whenever the stream does.
  aTarget.VerifyCertificate = lSource.VerifyCertificate;
  aTarget.RootCertFile = lSource.RootCertFile;
}

// Makes one HTTP call with the API key header for the given mode. Errors are not passed to the
// caller; they go to OnBinanceHTTPException. Only a successful Create returns text, the new key;
// every other path returns an empty string.
std::string TqmtWS_API_Binance_Base::ListenKeyRequest(ListenKeyMode aMode) {
  try {
    TqmtIdHTTP lHTTP;
    // These run inside a (re)connection or a disconnect, which a user may be waiting for: bounded
    // well below the general request limits.
    lHTTP.ConnectTimeout = 10000;
    lHTTP.ReadTimeout = 15000;
    CopyClientTLS(lHTTP.TLSOptions);
    if (FBinance.HTTPLogOptions.Enabled) {
      lHTTP.Log = true;
      lHTTP.LogOptions.FileName = FBinance.HTTPLogOptions.FileName;
    }
    lHTTP.CustomHeaders.push_back("X-MBX-APIKEY: " + FBinance.ApiKey);
    const std::string lURL = UserStreamBaseURL() + UserStreamPath();
    // A keep-alive waits while the exchange asks us to wait (the key lives 60 minutes; the next one
    // goes later); a create or a delete fails at once with the time left.
    const TqmtBinanceHostState lHost = BinanceHostState(BinanceHostOf(lURL));
    // BlockedUntil is in GetTicks milliseconds, so the difference is the wait left, handed to the
    // exception.
    if (lHost.BlockedUntil > GetTicks()) {
      if (aMode == ListenKeyMode::KeepAlive) return std::string();
      throw EBinanceRateLimited(BinanceHostOf(lURL), static_cast<long long>(lHost.BlockedUntil - GetTicks()), lHost.BlockStatus);
    }
    switch (aMode) {
      case ListenKeyMode::Create: {
        // A Create whose answer is empty or lacks "listenKey" returns an empty key, which
        // DoBeforeActivate turns into an exception; the keep-alive timer starts only once a key is
        // found.
        const std::string lAnswer = lHTTP.Request("POST", lURL, std::string(), true);
        if (lAnswer.empty()) return std::string();
        TqmtJSON lDocument;
        lDocument.Read(lAnswer);
        const TqmtObjectJSON* lKey = lDocument.Find("listenKey");
        if (!lKey) return std::string();
        StartKeepAlive();
        return std::string(lKey->ValueView());
      }
      case ListenKeyMode::Delete: {
        // The stored key is cleared only when the answer is exactly "{}"; any other answer leaves
        // it in place.
        const std::string lAnswer = lHTTP.Request("DELETE", lURL + "?listenKey=" + ListenKey(), std::string(), false);
        if (lAnswer == "{}") {
          std::lock_guard g(FKeyLock);
          FListenKey.clear();
        }
        return std::string();
      }
      case ListenKeyMode::KeepAlive:
        // The keep-alive's answer is ignored; only its exceptions are reported.
        lHTTP.Request("PUT", lURL + "?listenKey=" + ListenKey(), std::string(), true);
        return std::string();
    }
  } catch (const EIdHTTPProtocolException& e) {
    // Rebuilt with the server's error message appended, so the handler sees the body in what().
    const EIdHTTPProtocolException lExtended(e.ErrorCode(), std::string(e.what()) + ". " + e.ErrorMessage(), e.ErrorMessage());
    if (OnBinanceHTTPException) OnBinanceHTTPException(this, lExtended);
  } catch (const std::exception& e) {
    if (OnBinanceHTTPException) OnBinanceHTTPException(this, e);
  }
  return std::string();
}

std::string TqmtWS_API_Binance_Base::CreateListenKey() { return ListenKeyRequest(ListenKeyMode::Create); }
void TqmtWS_API_Binance_Base::KeepAliveListenKey() { ListenKeyRequest(ListenKeyMode::KeepAlive); }
void TqmtWS_API_Binance_Base::DeleteListenKey() { ListenKeyRequest(ListenKeyMode::Delete); }

// Runs from a successful Create. The timer callback goes through RunInBackground, so an exception
// raised by OnBinanceHTTPException is reported rather than thrown into the timer.
void TqmtWS_API_Binance_Base::StartKeepAlive() {
  StopKeepAlive();  // one timer per client: a new start replaces the old one
  std::lock_guard g(FTimerLock);
  // Held by raw pointer until StopKeepAlive takes it out or the destructor deletes it from
  // FRetiredTimers.
  FTimerUserStream = new TqmtTimer();
  FTimerUserStream->FDebugName = "UserStream";
  FTimerUserStream->SetInterval(KeepAliveIntervalMs);
  // A failed keep-alive is reported and the timer lives on: the next one may succeed, and the
  // key stays valid for 60 minutes.
  FTimerUserStream->OnTimer = [this](TObject*) { RunInBackground([this] { KeepAliveListenKey(); }); };
  FTimerUserStream->SetEnabled(true);
}

// The pointer is taken and nulled under FTimerLock, so only one caller gets a given timer. A timer
// stopped from its own thread, or while it is running, is only disabled and parked; otherwise it
// is passed to FreeThread outside the lock, which may receive a null pointer when no timer was
// running.
void TqmtWS_API_Binance_Base::StopKeepAlive() {
  TqmtTimer* lTimer;
  {
    std::lock_guard g(FTimerLock);
    lTimer = FTimerUserStream;
    FTimerUserStream = nullptr;
    if (lTimer && (lTimer->IsCurrentThread() || lTimer->IsExecuting())) {
      // Stopped from inside its own request: joined when this object goes.
      lTimer->SetEnabled(false);
      FRetiredTimers.push_back(lTimer);
      return;
    }
  }
  FreeThread(lTimer);
}

void TqmtWS_API_Binance_Base::DoBeforeActivate() {
  // Each connection starts ids and the outbox afresh.
  FId = 0;
  {
    std::lock_guard g(FSendLock);
    FOutbox.clear();  // nothing of the last connection goes to the next
  }
  TqmtWSClient* lClient = Client();
  if (!lClient) return;
  lClient->OutgoingFramesPerSecond = FramesPerSecond;
  const std::string lURL = URL();
  lClient->SetURL(lURL);
  // The key is stored even when empty, so a stale key never outlives a failed Create; the throw
  // then aborts the activation.
  if (WantsUserStream()) {
    const std::string lKey = CreateListenKey();
    {
      std::lock_guard g(FKeyLock);
      FListenKey = lKey;
    }
    if (lKey.empty()) throw Exception("ListenKey cannot be empty.");
    lClient->SetURL(UserStreamURL(lURL, lKey));
  }
}

// With the stream URL ".../stream" and key K this gives ".../stream?streams=K" for combined
// streams; with ".../ws" it gives ".../ws/K".
std::string TqmtWS_API_Binance_Base::UserStreamURL(const std::string& aURL, const std::string& aListenKey) {
  return FBinance.UseCombinedStreams ? aURL + "?streams=" + aListenKey : aURL + "/" + aListenKey;
}

// Matches both a plain event, with "e" at the top level, and a combined-stream message, where the
// event sits under "data".
bool IsListenKeyExpired(std::string_view aText) {
  // Cheap test first: the name appears in no market event.
  if (aText.find("listenKeyExpired") == std::string_view::npos) return false;
  try {
    TqmtJSON lDocument;
    lDocument.Read(aText);
    const TqmtObjectJSON* lEvent = lDocument.Find("e");
    if (!lEvent)
      if (const TqmtObjectJSON* lData = lDocument.Find("data")) lEvent = lData->Find("e");  // combined stream
    return lEvent && lEvent->ValueView() == "listenKeyExpired";
  } catch (const std::exception&) {
    return false;  // not JSON: not the event
  }
}

// Runs aWork on the calling thread and catches std::exception, so the caller, such as a timer or a
// disconnect, goes on.
void TqmtWS_API_Binance_Base::RunInBackground(const std::function<void()>& aWork) {
  try {
    aWork();
  } catch (const std::exception& e) {
    // It went through OnBinanceHTTPException already (which may raise): report it beside the
    // connection so that it is seen, and go on.
    if (TqmtWSClient* lClient = Client())
      lClient->ReportException(e);
    else
      std::fprintf(stderr, "%s: %s\n", ClassName().c_str(), e.what());
  }
}

// Returns false on every path, so this filter only watches the messages and never consumes one.
bool TqmtWS_API_Binance_Base::DoFilterMessage(std::string_view aText) {
  // Every message passes here on the stream thread: only a connection that carries user data
  // looks for the event at all.
  if (!WantsUserStream()) return false;
  TqmtWSClient* lClient = Client();
  if (!lClient || !IsListenKeyExpired(aText)) return false;
  // The stream carries no account data any more: drop it, and the watchdog's reconnection asks for
  // a fresh key. The expired one is not deleted.
  {
    std::lock_guard g(FKeyLock);
    FListenKey.clear();
  }
  if (auto lConnection = lClient->Connection()) lConnection->DoDropConnection();
  return false;
}

// The outbox is cleared so that queued control messages never reach the next connection. With
// blkodDeleteListenKey the DELETE runs on this thread, within the HTTP timeouts set in
// ListenKeyRequest.
void TqmtWS_API_Binance_Base::DoDisconnect(TqmtWSConnection*, int) {
  {
    std::lock_guard g(FSendLock);
    FOutbox.clear();
  }
  // The keep-alive stops whatever the DELETE does; the next connection asks for its key again.
  StopKeepAlive();
  if (!ListenKey().empty()) {
    switch (FBinance.ListenKeyOnDisconnect) {
      case TqmtWSBinanceListenKeyOnDisconnect::blkodDeleteListenKey:
        RunInBackground([this] { DeleteListenKey(); });
        break;
      case TqmtWSBinanceListenKeyOnDisconnect::blkodClearListenKey: {
        std::lock_guard g(FKeyLock);
        FListenKey.clear();
        break;
      }
      case TqmtWSBinanceListenKeyOnDisconnect::blkodDoNothing:
        break;
    }
  }
}

// ---- control messages -----------------------------------------------------------------------------

int TqmtWS_API_Binance_Base::Send(bool aSubscribe, const std::string& aStream) {
  // Wraps a single stream name in a list and sends it the same way.
  return Send(aSubscribe, std::vector<std::string>{aStream});
}

// Queues a control message and returns its id, or 0 when there is no client or the list is empty.
// With id 7 and streams "a@trade" and "b@depth" the text is {"method": "SUBSCRIBE",
// "params":["a@trade","b@depth"], "id": 7}. Stream names are put in as they are.
int TqmtWS_API_Binance_Base::Send(bool aSubscribe, const std::vector<std::string>& aStreams) {
  if (!Client() || aStreams.empty()) return 0;
  const int lId = NextId();
  std::string lText = std::string("{\"method\": \"") + (aSubscribe ? "SUBSCRIBE" : "UNSUBSCRIBE") + "\", \"params\":[";
  for (std::size_t i = 0; i < aStreams.size(); ++i) lText += (i ? ",\"" : "\"") + aStreams[i] + "\"";
  lText += "], \"id\": " + std::to_string(lId) + "}";
  Enqueue(std::move(lText));
  return lId;
}

// Notifies after releasing FSendLock, so the woken sender can take the lock at once.
void TqmtWS_API_Binance_Base::Enqueue(std::string aText) {
  {
    std::lock_guard g(FSendLock);
    FOutbox.push_back(std::move(aText));
  }
  FSendWake.notify_all();
}

void TqmtWS_API_Binance_Base::SenderLoop() {
  // Starting an hour back lets the first message leave without waiting.
  auto lLast = std::chrono::steady_clock::now() - std::chrono::hours(1);
  std::unique_lock g(FSendLock);
  for (;;) {
    FSendWake.wait(g, [this] { return FStopSender || !FOutbox.empty(); });
    if (FStopSender) return;
    // Keep the pace: the next message leaves one interval after the last one.
    if (ControlMessagesPerSecond > 0) {
      // The interval in microseconds is 1e6 divided by the rate: at 5 per second it is 200000 µs,
      // so a message queued 120 ms after the last one waits 80 ms more.
      const auto lNext = lLast + std::chrono::microseconds(static_cast<long long>(1e6 / ControlMessagesPerSecond));
      if (std::chrono::steady_clock::now() < lNext) {
        // Returns early only when stopping; after the wait, continue checks the outbox and the
        // interval again.
        FSendWake.wait_until(g, lNext, [this] { return FStopSender; });
        if (FStopSender) return;
        continue;
      }
    }
    // The outbox may have been cleared by DoBeforeActivate or DoDisconnect while this thread
    // waited.
    if (FOutbox.empty()) continue;
    std::string lText = std::move(FOutbox.front());
    FOutbox.pop_front();
    lLast = std::chrono::steady_clock::now();
    TqmtWSClient* lClient = Client();
    // The lock is released during the socket write, so Enqueue and the outbox clears never wait
    // for the network.
    g.unlock();
    if (lClient) lClient->WriteData(lText);
    g.lock();
  }
}

// Copies the credentials, network flags and REST log settings to a REST client, and forwards its
// exceptions to OnBinanceHTTPException with this object as sender, or clears its handler.
void TqmtWS_API_Binance_Base::CopyAccount(TqmtHTTP_API_Binance& aREST) {
  auto& o = aREST.BinanceOptions();
  o.ApiKey = FBinance.ApiKey;
  o.ApiSecret = FBinance.ApiSecret;
  o.TestNet = FBinance.TestNet;
  o.BinanceUS = FBinance.BinanceUS;
  // The log file name is copied only when the enabled flag differs, so a file name set on the REST
  // client survives while the flags already agree.
  if (o.LogOptions.Enabled != FBinance.HTTPLogOptions.REST.Enabled) {
    o.LogOptions.Enabled = FBinance.HTTPLogOptions.REST.Enabled;
    o.LogOptions.FileName = FBinance.HTTPLogOptions.REST.FileName;
  }
  if (OnBinanceHTTPException)
    aREST.OnHTTPAPIException = [this](TObject*, const std::exception& e) { OnBinanceHTTPException(this, e); };
  else
    aREST.OnHTTPAPIException = nullptr;
}

// ---- spot -----------------------------------------------------------------------------------------

std::string TqmtWS_API_Binance::URL() {
  // The stream path is "/stream" for combined streams and "/ws" for raw ones.
  if (FBinance.BinanceUS && FBinance.TestNet) throw Exception(kNotUS);
  const std::string lBase = FBinance.BinanceUS ? BinanceAddress(TqmtBinanceAddress::USStream)
                            : FBinance.TestNet ? BinanceAddress(TqmtBinanceAddress::SpotTestStream)
                                               : BinanceAddress(TqmtBinanceAddress::SpotStream);
  return lBase + (FBinance.UseCombinedStreams ? "/stream" : "/ws");
}

std::string TqmtWS_API_Binance::UserStreamBaseURL() {
  if (FBinance.BinanceUS && FBinance.TestNet) throw Exception(kNotUS);
  // The listen-key requests use the REST host of the same network as the stream.
  if (FBinance.BinanceUS) return BinanceAddress(TqmtBinanceAddress::USRest);
  return FBinance.TestNet ? BinanceAddress(TqmtBinanceAddress::SpotTestRest) : BinanceAddress(TqmtBinanceAddress::SpotRest);
}

int TqmtWS_API_Binance::ListSubscriptions() {
  if (!Client()) return 0;
  const int lId = NextId();
  // Goes through the paced outbox like SUBSCRIBE; the returned id matches the answer.
  Enqueue("{\"method\": \"LIST_SUBSCRIPTIONS\", \"id\": " + std::to_string(lId) + "}");
  return lId;
}

TqmtHTTP_API_Binance_Rest& TqmtWS_API_Binance::REST_API() {
  // Created on first use, then reconfigured on every call, so credentials and verification follow
  // the current settings. TLS options are copied only while a client exists.
  if (!FREST_API) FREST_API = std::make_unique<TqmtHTTP_API_Binance_Rest>();
  if (Client()) CopyClientTLS(FREST_API->TLSOptions);  // verification follows the stream's on every use
  CopyAccount(*FREST_API);
  return *FREST_API;
}

// ---- futures --------------------------------------------------------------------------------------

std::string TqmtWS_API_Binance_Futures::URL() {
  // No futures stream exists for Binance.US, test network or not.
  if (FBinance.BinanceUS) throw Exception(kNotUS);
  const bool lCoin = FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN;
  const std::string lBase =
      lCoin ? BinanceAddress(FBinance.TestNet ? TqmtBinanceAddress::FuturesCOINTestStream : TqmtBinanceAddress::FuturesCOINStream)
            : BinanceAddress(FBinance.TestNet ? TqmtBinanceAddress::FuturesUSDTTestStream : TqmtBinanceAddress::FuturesUSDTStream);
  // The test network is taken to route as the live one: its documentation names the same base
  // paths and says nothing to the contrary.
  std::string lRoute;
  // Routes apply to USDT contracts only: a USDT stream on bfrMarket with combined streams gives
  // base + "/market/stream", and a COIN stream ignores Route.
  if (!lCoin) {
    switch (Route) {
      case TqmtWSBinanceFuturesRoute::bfrPublic: lRoute = "/public"; break;
      case TqmtWSBinanceFuturesRoute::bfrMarket: lRoute = "/market"; break;
      case TqmtWSBinanceFuturesRoute::bfrPrivate: lRoute = "/private"; break;
      case TqmtWSBinanceFuturesRoute::bfrNone: break;
    }
  }
  return lBase + lRoute + (FBinance.UseCombinedStreams ? "/stream" : "/ws");
}

// Depth and book-ticker streams belong on the public route and every other stream on the market
// route: "btcusdt@depth20" gives bfrPublic and "btcusdt@aggTrade" gives bfrMarket.
TqmtWSBinanceFuturesRoute TqmtWS_API_Binance_Futures::RouteOf(std::string_view aStream) {
  const bool lBook = aStream.find("@depth") != std::string_view::npos || aStream.find("bookTicker") != std::string_view::npos;
  return lBook ? TqmtWSBinanceFuturesRoute::bfrPublic : TqmtWSBinanceFuturesRoute::bfrMarket;
}

bool TqmtWS_API_Binance_Futures::WantsUserStream() const {
  // A routed USDT connection carries user data only on the private route; public and market refuse
  // it here, while COIN or bfrNone leave the choice to the base class.
  const bool lRouted = FuturesContracts == TqmtWSBinanceFuturesContracts::bfcUSDT && Route != TqmtWSBinanceFuturesRoute::bfrNone;
  if (lRouted && Route != TqmtWSBinanceFuturesRoute::bfrPrivate) return false;
  return TqmtWS_API_Binance_Base::WantsUserStream();
}

std::string TqmtWS_API_Binance_Futures::UserStreamBaseURL() {
  const bool lCoin = FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN;
  // On the test network COIN contracts use FuturesTestRest and USDT contracts FuturesUSDTTestRest.
  if (FBinance.TestNet) return BinanceAddress(lCoin ? TqmtBinanceAddress::FuturesTestRest : TqmtBinanceAddress::FuturesUSDTTestRest);
  return FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN ? BinanceAddress(TqmtBinanceAddress::FuturesCOINRest)
                                                                     : BinanceAddress(TqmtBinanceAddress::FuturesUSDTRest);
}

std::string TqmtWS_API_Binance_Futures::UserStreamURL(const std::string& aURL, const std::string& aListenKey) {
  // Applies to USDT contracts on the private route only, and only when the stream URL ends in the
  // expected tail; every other case uses the base format.
  const bool lRouted = FuturesContracts == TqmtWSBinanceFuturesContracts::bfcUSDT && Route == TqmtWSBinanceFuturesRoute::bfrPrivate;
  const std::string_view lTail = FBinance.UseCombinedStreams ? "/stream" : "/ws";
  if (!lRouted || !aURL.ends_with(lTail)) return TqmtWS_API_Binance_Base::UserStreamURL(aURL, aListenKey);
  const std::string lBase = aURL.substr(0, aURL.size() - lTail.size());  // ".../private"
  // Both ".../private/ws" and ".../private/stream" with key K become ".../private/ws/K".
  return lBase + "/ws/" + aListenKey;
}

std::string TqmtWS_API_Binance_Futures::UserStreamPath() {
  if (FBinance.BinanceUS) throw Exception(kNotUS);
  // COIN contracts use the dapi path and USDT contracts the fapi path.
  return FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN ? "/dapi/v1/listenKey" : "/fapi/v1/listenKey";
}

TqmtHTTP_API_Binance_Futures_Rest& TqmtWS_API_Binance_Futures::REST_API() {
  // Created on first use and reconfigured by ConfigureREST on every call.
  if (!FREST_API) FREST_API = std::make_unique<TqmtHTTP_API_Binance_Futures_Rest>();
  ConfigureREST(*FREST_API);
  return *FREST_API;
}

void TqmtWS_API_Binance_Futures::ConfigureREST(TqmtHTTP_API_Binance_Futures_Rest& aREST) {
  // Verification follows the stream's (version and engine keep the REST client's own defaults).
  if (TqmtWSClient* lClient = Client()) {
    aREST.TLSOptions.VerifyCertificate = lClient->TLSOptions.VerifyCertificate;
    aREST.TLSOptions.RootCertFile = lClient->TLSOptions.RootCertFile;
  }
  CopyAccount(aREST);
  // Maps this stream's contract type onto the REST client's own enum.
  aREST.FuturesContracts = FuturesContracts == TqmtWSBinanceFuturesContracts::bfcCOIN ? TqmtHTTPBinanceFuturesContracts::bfchCOIN
                                                                                       : TqmtHTTPBinanceFuturesContracts::bfchUSDT;
}

// ---- requests and answers on the WebSocket APIs -------------------------------------------------

namespace {

// Wall-clock milliseconds since the epoch, the default request timestamp.
long long LocalNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A JSON string's text with the characters JSON requires escaped (parameters are plain ASCII in practice).
std::string JsonQuoted(const std::string& aText) {
  std::string lText = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') lText += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char lEscape[8];
      std::snprintf(lEscape, sizeof lEscape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      lText += lEscape;
      continue;
    }
    lText += c;
  }
  return lText + "\"";
}

// The string value of a top-level member of an answer ("id", ...), read without a document: answers
// put their id first, and events (the user data) carry none.
std::string_view MemberText(std::string_view aText, std::string_view aKey) {
  // Finds the first occurrence of the key anywhere in the text, nested or not. With
  // {"id":"qmt3","status":200} and "id" it gives qmt3; with {"id":5,...} it gives 5. The key must
  // be followed directly by a colon, and only spaces after the colon are skipped.
  const std::string lNeedle = "\"" + std::string(aKey) + "\":";
  auto lAt = aText.find(lNeedle);
  if (lAt == std::string_view::npos) return {};
  lAt += lNeedle.size();
  while (lAt < aText.size() && aText[lAt] == ' ') ++lAt;
  if (lAt >= aText.size()) return {};
  // A string value ends at the next quote, so an escaped quote inside it cuts the value short.
  if (aText[lAt] == '"') {
    const auto lEnd = aText.find('"', lAt + 1);
    return lEnd == std::string_view::npos ? std::string_view() : aText.substr(lAt + 1, lEnd - lAt - 1);
  }
  const auto lEnd = aText.find_first_of(",}", lAt);
  return aText.substr(lAt, lEnd == std::string_view::npos ? std::string_view::npos : lEnd - lAt);
}

}  // namespace

// Marks every pending request done with a reason and wakes its waiter. A waiter holds its own
// shared_ptr to the TPending, so clearing the map leaves that entry alive.
TqmtWSAPI_Binance_Requests::~TqmtWSAPI_Binance_Requests() {
  // Nobody may still wait on this object: wake any waiter as unanswered.
  std::lock_guard g(FLock);
  for (auto& [lId, p] : FPending) {
    p->Done = true;
    p->Answer.Why = "the WebSocket API connection was closed";
  }
  FPending.clear();
  FAnswered.notify_all();
}

std::string TqmtWSAPI_Binance_Requests::URL() {
  // Any Market value other than FuturesUSDT gets the spot address.
  if (Market == TMarket::FuturesUSDT)
    return BinanceAddress(FBinance.TestNet ? TqmtBinanceAddress::FuturesUSDTTestWSAPI : TqmtBinanceAddress::FuturesUSDTWSAPI);
  return BinanceAddress(FBinance.TestNet ? TqmtBinanceAddress::SpotTestWSAPI : TqmtBinanceAddress::SpotWSAPI);
}

void TqmtWSAPI_Binance_Requests::DoBeforeActivate() {
  if (TqmtWSClient* lClient = Client()) {
    lClient->OutgoingFramesPerSecond = FramesPerSecond;
    lClient->SetURL(URL());
  }
}

// Open means a client, a connection and that connection enabled.
bool TqmtWSAPI_Binance_Requests::Up() const {
  TqmtWSClient* lClient = Client();
  if (!lClient) return false;
  auto c = lClient->Connection();
  return c && c->Enabled();
}

std::string TqmtWSAPI_Binance_Requests::CurrentTimestamp() const {
  // A Timestamp callback, when set, supplies the text as it is; otherwise it is the local clock in
  // milliseconds.
  return Timestamp ? Timestamp() : std::to_string(LocalNowMs());
}

void TqmtWSAPI_Binance_Requests::DoConnect(TqmtWSConnection*) {
  // A new connection starts without a session; only an Ed25519 secret leads to session.logon.
  FLoggedOn = false;
  TqmtWSClient* lClient = Client();
  if (!lClient || FBinance.ApiKey.empty()) return;
  try {
    // session.logon takes Ed25519 keys only; HMAC and RSA keys sign every request instead.
    if (BinanceKeyScheme(FBinance.ApiSecret) != TqmtBinanceKeyScheme::bksEd25519) return;
  } catch (const std::exception&) {
    return;  // an unreadable key: the first signed request says why
  }
  const std::string lId = "logon" + NewGuidText();
  {
    std::lock_guard g(FLock);
    // Recorded before the write, so that DoFilterMessage can recognise the logon's answer whenever
    // it arrives.
    FLogonId = lId;
  }
  // Written directly, bypassing Request, so no caller waits for this answer.
  lClient->WriteData(RequestText(lId, "session.logon", {}, true));
}

// Builds the JSON request. Signed and not logged on with RecvWindow 5000 and symbol BTCUSDT, the
// params sort to apiKey, recvWindow, symbol, timestamp; the signed payload is
// "apiKey=K&recvWindow=5000&symbol=BTCUSDT&timestamp=T", and the signature is appended after it,
// outside the payload. Logged on, only recvWindow and timestamp are added, with no apiKey and no
// signature.
std::string TqmtWSAPI_Binance_Requests::RequestText(const std::string& aId, const std::string& aMethod,
                                                    std::vector<TqmtWSAPIParam> aParams, bool aSigned) const {
  // Logged on: the session's key stands for apiKey and signature (the logon itself is signed).
  const bool lSession = aSigned && FLoggedOn && aMethod != "session.logon";
  if (lSession) {
    if (RecvWindow > 0) aParams.push_back({"recvWindow", std::to_string(RecvWindow), false});
    aParams.push_back({"timestamp", CurrentTimestamp(), false});
    aSigned = false;
  }
  if (aSigned) {
    aParams.push_back({"apiKey", FBinance.ApiKey, true});
    if (RecvWindow > 0) aParams.push_back({"recvWindow", std::to_string(RecvWindow), false});
    aParams.push_back({"timestamp", CurrentTimestamp(), false});
  }
  // Sorted by name: the signed text and the request list them alike.
  std::sort(aParams.begin(), aParams.end(), [](const TqmtWSAPIParam& a, const TqmtWSAPIParam& b) { return a.Name < b.Name; });
  std::string lPayload, lParams;
  for (const auto& p : aParams) {
    if (!lPayload.empty()) lPayload += '&', lParams += ',';
    lPayload += p.Name + "=" + p.Value;
    // Unquoted values, such as numbers, go into the JSON as raw text; payload values are never
    // escaped or encoded.
    lParams += JsonQuoted(p.Name) + ":" + (p.Quoted ? JsonQuoted(p.Value) : p.Value);
  }
  if (aSigned) {
    if (!lParams.empty()) lParams += ',';
    lParams += "\"signature\":\"" + BinanceSignature(lPayload, FBinance.ApiSecret) + "\"";
  }
  return "{\"id\":" + JsonQuoted(aId) + ",\"method\":" + JsonQuoted(aMethod) + ",\"params\":{" + lParams + "}}";
}

// Returns at once, with Sent false and a reason, while banned or while the connection is not open.
// A ban of 1500 ms reads as (1500+999)/1000 = 2 s.
TqmtWSAPIAnswer TqmtWSAPI_Binance_Requests::Request(const std::string& aMethod, std::vector<TqmtWSAPIParam> aParams,
                                                    bool aSigned, int aTimeoutMs) {
  TqmtWSAPIAnswer lNotSent;
  if (const long long lBan = BannedForMs(); lBan > 0) {
    lNotSent.Why = "the exchange asked us to wait (rate limit): no request for " + std::to_string((lBan + 999) / 1000) + " s more";
    return lNotSent;
  }
  TqmtWSClient* lClient = Client();
  if (!lClient || !Up()) {
    lNotSent.Why = "the WebSocket API connection is not open";
    return lNotSent;
  }
  // Ids look like "qmt1", "qmt2", and so on, which keeps them apart from the logon and
  // subscription ids.
  const std::string lId = "qmt" + std::to_string(++FNextId);
  auto lPending = std::make_shared<TPending>();
  {
    std::lock_guard g(FLock);
    // Registered before the write, so an answer that comes back at once still finds its entry.
    FPending[lId] = lPending;
  }
  lClient->WriteData(RequestText(lId, aMethod, std::move(aParams), aSigned));
  std::unique_lock lWait(FLock);
  // Wakes when DoFilterMessage, DoDisconnect or the destructor marks the entry done, or after
  // aTimeoutMs; the entry is then erased in every case.
  FAnswered.wait_for(lWait, std::chrono::milliseconds(aTimeoutMs), [&] { return lPending->Done; });
  FPending.erase(lId);
  TqmtWSAPIAnswer lAnswer = lPending->Answer;
  lAnswer.Sent = true;
  if (!lPending->Done) lAnswer.Why = "no answer within " + std::to_string(aTimeoutMs) + " ms";
  return lAnswer;
}

// Returns false on every path, so answers and events always go on to the owner. The cheap test
// skips account events and messages without an id before any parsing.
bool TqmtWSAPI_Binance_Requests::DoFilterMessage(std::string_view aText) {
  // Events of the account ({"subscriptionId":...}) are no answers; answers carry an id first.
  if (aText.rfind("{\"subscriptionId\"", 0) == 0 || MemberText(aText, "id").empty()) return false;
  TqmtJSON lAnswer;  // answers are few: a document of their own, not the stream's
  try {
    lAnswer.Read(aText);
  } catch (const std::exception&) {
    return false;
  }
  const TqmtObjectJSON* lIdMember = lAnswer.Find("id");
  const TqmtObjectJSON* lStatusMember = lAnswer.Find("status");
  if (!lIdMember || !lStatusMember) return false;
  const std::string lId(lIdMember->ValueView());
  int lStatus = 0;
  const std::string_view lStatusText = lStatusMember->ValueView();
  // A status that is not a number leaves lStatus at 0.
  std::from_chars(lStatusText.data(), lStatusText.data() + lStatusText.size(), lStatus);
  long long lRetry = 0;
  if (lStatus == 418 || lStatus == 429) {
    // retryAfter: the server's millisecond time when requests are welcome again.
    if (const TqmtObjectJSON* e = lAnswer.Find("error"))
      if (const TqmtObjectJSON* d = e->Find("data"))
        if (const TqmtObjectJSON* r = d->Find("retryAfter")) {
          const std::string_view v = r->ValueView();
          std::from_chars(v.data(), v.data() + v.size(), lRetry);
        }
  }
  const auto lLimits = aText.find("\"rateLimits\":");
  std::lock_guard g(FLock);
  if (lLimits != std::string_view::npos) {
    const auto lEnd = aText.find(']', lLimits);
    // 13 is the length of "rateLimits": with its quotes and colon, so the stored text runs from
    // the opening bracket to the first closing bracket, such as [{...}].
    FRateLimits = std::string(aText.substr(lLimits + 13, lEnd == std::string_view::npos ? std::string_view::npos : lEnd + 1 - lLimits - 13));
  }
  if (lStatus == 418 || lStatus == 429) {
    // The ban lasts 60000 ms by default. With retryAfter it is the time left on the request clock,
    // at least 1000 ms: a retryAfter 250 ms ahead still bans for 1000 ms.
    long long lWait = 60000;
    if (lRetry > 0) {
      try {
        lWait = lRetry - std::stoll(CurrentTimestamp());
      } catch (const std::exception&) {
      }
    }
    if (lWait < 1000) lWait = 1000;
    FBannedUntil = GetTicks() + static_cast<std::uint64_t>(lWait);
  }
  // The logon answer ends here and never reaches a waiter; the session counts as logged on only on
  // status 200.
  if (!FLogonId.empty() && lId == FLogonId) {
    FLogonId.clear();
    FLoggedOn = lStatus == 200;
    return false;
  }
  auto lIt = FPending.find(lId);
  // Nobody waits for it any more, so the answer is dropped.
  if (lIt == FPending.end()) return false;  // late, or somebody else's (the subscription)
  lIt->second->Done = true;
  lIt->second->Answer.Answered = true;
  lIt->second->Answer.Status = lStatus;
  lIt->second->Answer.Text = std::string(aText);
  FAnswered.notify_all();
  return false;
}

void TqmtWSAPI_Binance_Requests::DoDisconnect(TqmtWSConnection*, int) {
  // Set before the lock is taken; the pending entries and the logon id below are changed under it.
  FLoggedOn = false;  // a session lives as long as its connection
  // An answer never comes on a closed connection: whoever waits learns it now.
  std::lock_guard g(FLock);
  FLogonId.clear();
  for (auto& [lId, p] : FPending) {
    // An entry already done keeps the answer it has.
    if (p->Done) continue;
    p->Done = true;
    p->Answer.Why = "the WebSocket API connection closed before the answer";
  }
  FAnswered.notify_all();
}

std::string TqmtWSAPI_Binance_Requests::RateLimits() const {
  std::lock_guard g(FLock);
  return FRateLimits;
}

// Milliseconds of ban left by GetTicks, or 0 once it has passed.
long long TqmtWSAPI_Binance_Requests::BannedForMs() const {
  std::lock_guard g(FLock);
  const std::uint64_t lNow = GetTicks();
  return FBannedUntil > lNow ? static_cast<long long>(FBannedUntil - lNow) : 0;
}

// ---- spot user data over the WebSocket API ----------------------------------------------------------

void TqmtWSAPI_Binance_UserData::DoBeforeActivate() {
  // The subscription state goes back to pending before the connection starts.
  FState = 0;
  TqmtWSAPI_Binance_Requests::DoBeforeActivate();
}

// The payload lists apiKey, recvWindow and timestamp in sorted order, the same order as in the
// JSON; the request is always signed, logged on or not.
std::string TqmtWSAPI_Binance_UserData::SubscribeRequest(const std::string& aId, const std::string& aTimestamp) const {
  // The signed text: every parameter but the signature, sorted by name, values as sent.
  std::string lPayload = "apiKey=" + FBinance.ApiKey;
  if (RecvWindow > 0) lPayload += "&recvWindow=" + std::to_string(RecvWindow);
  lPayload += "&timestamp=" + aTimestamp;
  std::string lText = "{\"id\":\"" + aId + "\",\"method\":\"userDataStream.subscribe.signature\",\"params\":{\"apiKey\":\"" +
                      FBinance.ApiKey + "\",";
  if (RecvWindow > 0) lText += "\"recvWindow\":" + std::to_string(RecvWindow) + ",";
  lText += "\"timestamp\":" + aTimestamp + ",\"signature\":\"" + BinanceSignature(lPayload, FBinance.ApiSecret) + "\"}}";
  return lText;
}

void TqmtWSAPI_Binance_UserData::DoConnect(TqmtWSConnection* aConnection) {
  // Logon first, so its request leaves before the subscription.
  TqmtWSAPI_Binance_Requests::DoConnect(aConnection);
  // Every (re)connection subscribes again: a subscription lives as long as its connection.
  Resubscribe();
}

void TqmtWSAPI_Binance_UserData::Resubscribe() {
  TqmtWSClient* lClient = Client();
  if (!lClient) return;
  const std::string lId = NewGuidText();
  const std::string lTimestamp = CurrentTimestamp();
  {
    std::lock_guard g(FSubscriptionLock);
    // Stored before the write, so the answer can be matched. FState 0 means waiting, 1 accepted,
    // -1 refused.
    FRequestId = lId;
  }
  FState = 0;
  lClient->WriteData(SubscribeRequest(lId, lTimestamp));
}

bool TqmtWSAPI_Binance_UserData::DoFilterMessage(std::string_view aText) {
  // Events go on to the owner; answers to requests are matched first.
  if (aText.rfind("{\"subscriptionId\"", 0) == 0 || aText.find("\"status\"") == std::string_view::npos) return false;
  // Runs the base matching first, so pending requests, rate limits and bans are updated for every
  // answer.
  TqmtWSAPI_Binance_Requests::DoFilterMessage(aText);
  std::string lRequestId;
  {
    std::lock_guard g(FSubscriptionLock);
    lRequestId = FRequestId;
  }
  // A substring test on the GUID picks out the subscription's answer before the text is parsed.
  if (lRequestId.empty() || aText.find(lRequestId) == std::string_view::npos) return false;
  TqmtJSON lAnswer;
  try {
    lAnswer.Read(aText);
  } catch (const std::exception&) {
    return false;
  }
  const TqmtObjectJSON* lStatus = lAnswer.Find("status");
  if (lStatus && lStatus->ValueView() == "200") {
    FState = 1;
    if (OnSubscription) OnSubscription(1);
    return false;
  }
  {
    std::lock_guard g(FSubscriptionLock);
    // The refused answer's text is kept for Refusal and reported through the client.
    FRefusal = std::string(aText);
  }
  FState = -1;
  if (TqmtWSClient* lClient = Client())
    lClient->ReportException(Exception("userDataStream.subscribe.signature refused: " + std::string(aText)));
  if (OnSubscription) OnSubscription(-1);
  return false;
}

// Returns the text of the last refused subscription; a later resubscription does not clear it.
std::string TqmtWSAPI_Binance_UserData::Refusal() const {
  std::lock_guard g(FSubscriptionLock);
  return FRefusal;
}
