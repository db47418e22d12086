"""Compares what the simulated exchange sends with the exchange's documented payloads, field by field.

usage: /usr/bin/python3 test_sim_payloads.py PATH_TO_qmt-sim-exchange PATH_TO_payloads
For every documented payload of something the simulated exchange serves, the answer or event of the same
kind is fetched from it and compared: every documented field must be there with the documented JSON type
(string, number, boolean, array, object; null where the documentation shows null), and no field the
exchange does not send may be there. Fields the exchange sends only in some states are named per kind.
Prints one line per kind and "N passed, N failed"; exits non-zero on any failure. The exchange it starts
is stopped again, also when a check fails.
"""
import asyncio
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.error
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_sim_exchange import Exchange, check, RESULTS, request  # noqa: E402

BINARY, PAYLOADS = sys.argv[1], sys.argv[2]
KEY, SECRET = "qmt-sim-key", "qmt-sim-secret"


def documented(name):
    with open(os.path.join(PAYLOADS, name)) as f:
        return json.load(f)


def kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return {str: "string", list: "array", dict: "object"}[type(value)]


def by_filter_type(filters):
    return {f["filterType"]: f for f in filters}


def shape(doc, got, path="", optional=(), extra=(), nullable=()):
    """The differences in shape between a documented value and one that was sent."""
    problems = []
    if isinstance(doc, dict):
        if not isinstance(got, dict):
            return ["%s: an object was documented, %s sent" % (path or "top", kind(got))]
        if path.endswith("filters"):
            return problems
        for key, value in doc.items():
            if key not in got:
                if key not in optional and path + key not in optional:
                    problems.append("%s%s: missing" % (path, key))
                continue
            problems += shape(value, got[key], path + key + ".", optional, extra, nullable)
        for key in got:
            if key not in doc and key not in extra and path + key not in extra:
                problems.append("%s%s: not documented" % (path, key))
        return problems
    if isinstance(doc, list):
        if not isinstance(got, list):
            return ["%s: an array was documented, %s sent" % (path or "top", kind(got))]
        if doc and got:
            if path.endswith("filters."):
                # Filters are compared by type: each documented type as documented.
                documented_filters, sent = by_filter_type(doc), by_filter_type(got)
                for name, f in documented_filters.items():
                    if name not in sent:
                        problems.append("%s%s: filter missing" % (path, name))
                    else:
                        problems += shape(f, sent[name], path + name + ".", optional, extra, nullable)
                return problems
            problems += shape(doc[0], got[0], path + "[0].", optional, extra, nullable)
        return problems
    expected, sent = kind(doc), kind(got)
    leaf = path.rstrip(".").split(".")[-1]
    if expected != sent and not (leaf in nullable and {expected, sent} <= {"null", "string"}):
        problems.append("%s: %s documented, %s sent" % (path.rstrip("."), expected, sent))
    return problems


def compare(name, file, got, optional=(), extra=(), nullable=(), part=None):
    doc = documented(file)
    if part:
        doc = part(doc)
    problems = shape(doc, got, "", optional, extra, nullable)
    check("%s is shaped as %s" % (name, file), not problems, "; ".join(problems[:12]))


def signed(ex, market, method, path, query=""):
    query = (query + "&" if query else "") + "timestamp=%d" % int(time.time() * 1000)
    signature = hmac.new(SECRET.encode(), query.encode(), hashlib.sha256).hexdigest()
    status, body = request(method, ex.rest(market) + path + "?" + query + "&signature=" + signature, KEY)
    return status, json.loads(body) if body else None


def public(ex, market, path):
    status, body = request("GET", ex.rest(market) + path)
    return json.loads(body)


async def stream_message(ex, market, route, stream, test=lambda m: True, timeout=5):
    async with websockets.connect(ex.ws(market) + route + "/ws/" + stream, ping_interval=None) as ws:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = json.loads(await asyncio.wait_for(ws.recv(), timeout))
            if test(message):
                return message
    return None


def rest_checks(ex):
    compare("spot exchangeInfo", "spot_exchangeInfo_trimmed_assembled.json", public(ex, "spot", "/api/v3/exchangeInfo?symbol=BTCUSDT"),
            optional=("sors",))
    compare("USDT-margined exchangeInfo", "futures_usdm_exchangeInfo_trimmed.json", public(ex, "usdm", "/fapi/v1/exchangeInfo"))
    compare("coin-margined exchangeInfo", "futures_coinm_exchangeInfo.json", public(ex, "coinm", "/dapi/v1/exchangeInfo"))
    compare("spot depth", "spot_depth_rest_snapshot.json", public(ex, "spot", "/api/v3/depth?symbol=BTCUSDT&limit=5"))
    compare("USDT-margined depth", "futures_usdm_depth_rest_snapshot.json", public(ex, "usdm", "/fapi/v1/depth?symbol=BTCUSDT&limit=5"))
    compare("coin-margined depth", "futures_coinm_depth_rest_snapshot.json", public(ex, "coinm", "/dapi/v1/depth?symbol=BTCUSD_PERP&limit=5"))
    for market, prefix, symbol, file in (("spot", "/api/v3", "BTCUSDT", "spot"), ("usdm", "/fapi/v1", "BTCUSDT", "futures_usdm"),
                                         ("coinm", "/dapi/v1", "BTCUSD_PERP", "futures_coinm")):
        compare(market + " klines", file + "_klines_rest_response.json",
                public(ex, market, "%s/klines?symbol=%s&interval=1m&limit=2" % (prefix, symbol)))
        compare(market + " aggTrades", file + "_aggTrades_rest_response.json",
                public(ex, market, "%s/aggTrades?symbol=%s&limit=2" % (prefix, symbol)))
    # The account: spot's, a fill read back, the fees; the futures' positions, trades and rates.
    status, account = signed(ex, "spot", "GET", "/api/v3/account")
    compare("spot account", "spot_rest_account_response.json", account)
    compare("spot commission rates", "spot_rest_account_commission_response.json",
            signed(ex, "spot", "GET", "/api/v3/account/commission", "symbol=BTCUSDT")[1])
    for resp_type, file in (("ACK", "ack"), ("RESULT", "result"), ("FULL", "full")):
        status, answer = signed(ex, "spot", "POST", "/api/v3/order",
                                "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01&newOrderRespType=" + resp_type)
        compare("spot MARKET answer " + resp_type, "spot_rest_order_response_%s.json" % file, answer,
                extra=("stopPrice",))
    status, answer = signed(ex, "spot", "POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01")
    check("spot MARKET answers FULL by default, with its fills and their fees", "fills" in answer and
          answer["fills"] and answer["fills"][0]["commissionAsset"] == "BTC", answer)
    compare("spot myTrades", "spot_rest_myTrades_response.json", signed(ex, "spot", "GET", "/api/v3/myTrades", "symbol=BTCUSDT")[1])
    status, answer = signed(ex, "usdm", "POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01")
    compare("USDT-margined new order (ACK)", "futures_usdm_order_rest_response.json", answer)
    check("USDT-margined MARKET answers ACK by default: NEW, nothing executed", answer["status"] == "NEW" and
          answer["executedQty"] == "0.000", answer)
    status, answer = signed(ex, "coinm", "POST", "/dapi/v1/order", "symbol=BTCUSD_PERP&side=BUY&type=LIMIT&timeInForce=GTC"
                            "&quantity=1&price=26000")
    compare("coin-margined new order (ACK)", "futures_coinm_order_rest_response.json", answer,
            optional=("activatePrice", "priceRate"))
    compare("USDT-margined userTrades", "futures_usdm_userTrades_response.json",
            signed(ex, "usdm", "GET", "/fapi/v1/userTrades", "symbol=BTCUSDT")[1])
    signed(ex, "coinm", "POST", "/dapi/v1/order", "symbol=BTCUSD_PERP&side=BUY&type=MARKET&quantity=1")
    compare("coin-margined userTrades", "futures_coinm_userTrades_response.json",
            signed(ex, "coinm", "GET", "/dapi/v1/userTrades", "symbol=BTCUSD_PERP&limit=10")[1])
    compare("USDT-margined commissionRate", "futures_usdm_commissionRate_response.json",
            signed(ex, "usdm", "GET", "/fapi/v1/commissionRate", "symbol=BTCUSDT")[1])
    compare("coin-margined commissionRate", "futures_coinm_commissionRate_response.json",
            signed(ex, "coinm", "GET", "/dapi/v1/commissionRate", "symbol=BTCUSD_PERP")[1])
    compare("USDT-margined leverage", "futures_usdm_leverage_response.json",
            signed(ex, "usdm", "POST", "/fapi/v1/leverage", "symbol=BTCUSDT&leverage=21")[1])
    compare("USDT-margined positionRisk v2", "futures_usdm_positionRisk_v2_oneway.json",
            signed(ex, "usdm", "GET", "/fapi/v2/positionRisk", "symbol=BTCUSDT")[1])
    status, answer = signed(ex, "usdm", "POST", "/fapi/v1/marginType", "symbol=BTCUSDT&marginType=ISOLATED")
    check("a margin-type change with a position open: -4048", status == 400 and answer["code"] == -4048, answer)
    status, answer = signed(ex, "usdm", "POST", "/fapi/v1/marginType", "symbol=ETHUSDT&marginType=ISOLATED")
    compare("USDT-margined marginType", "futures_usdm_marginType_response.json", answer)
    status, answer = signed(ex, "usdm", "POST", "/fapi/v1/algoOrder", "algoType=CONDITIONAL&symbol=BTCUSDT&side=SELL"
                            "&type=TAKE_PROFIT&quantity=0.01&price=28000&triggerPrice=28000&timeInForce=GTC")
    compare("USDT-margined algo order", "futures_usdm_algoOrder_response.json", answer, nullable=("icebergQuantity",))
    compare("USDT-margined open algo orders", "futures_usdm_openAlgoOrders_response.json",
            signed(ex, "usdm", "GET", "/fapi/v1/openAlgoOrders")[1], nullable=("icebergQuantity",))
    status, answer = signed(ex, "usdm", "DELETE", "/fapi/v1/algoOrder", "algoId=%s" % answer["algoId"])
    compare("USDT-margined algo cancel", "futures_usdm_algoOrder_cancel_response.json", answer)


async def stream_checks(ex):
    compare("spot 24hrTicker", "spot_24hrTicker.json", await stream_message(ex, "spot", "", "btcusdt@ticker"))
    compare("spot aggTrade", "spot_aggTrade.json", await stream_message(ex, "spot", "", "btcusdt@aggTrade"))
    compare("spot trade", "spot_trade.json", await stream_message(ex, "spot", "", "btcusdt@trade"))
    compare("spot bookTicker", "spot_bookTicker.json", await stream_message(ex, "spot", "", "btcusdt@bookTicker"))
    compare("spot diff depth", "spot_diff_depth_update.json", await stream_message(ex, "spot", "", "btcusdt@depth@100ms"))
    compare("spot partial depth", "spot_partial_depth_stream.json", await stream_message(ex, "spot", "", "btcusdt@depth20@100ms"))
    compare("spot kline", "spot_kline.json", await stream_message(ex, "spot", "", "btcusdt@kline_1m"))
    compare("USDT-margined aggTrade", "futures_usdm_aggTrade.json", await stream_message(ex, "usdm", "/market", "btcusdt@aggTrade"))
    compare("coin-margined aggTrade", "futures_coinm_aggTrade.json", await stream_message(ex, "coinm", "", "btcusd_perp@aggTrade"))
    compare("USDT-margined bookTicker", "futures_usdm_bookTicker.json", await stream_message(ex, "usdm", "/public", "btcusdt@bookTicker"))
    compare("USDT-margined markPrice", "futures_usdm_markPrice.json", await stream_message(ex, "usdm", "/market", "btcusdt@markPrice@1s"))
    compare("coin-margined markPrice", "futures_coinm_markPrice.json", await stream_message(ex, "coinm", "", "btcusd_perp@markPrice@1s"))
    compare("USDT-margined diff depth", "futures_usdm_diff_depth_depthUpdate.json",
            await stream_message(ex, "usdm", "/public", "btcusdt@depth@100ms"))
    compare("USDT-margined partial depth", "futures_usdm_partial_depth_depthUpdate.json",
            await stream_message(ex, "usdm", "/public", "btcusdt@depth20@100ms"))
    compare("USDT-margined kline", "futures_usdm_kline.json", await stream_message(ex, "usdm", "/market", "btcusdt@kline_1m"))
    compare("coin-margined kline", "futures_coinm_kline.json", await stream_message(ex, "coinm", "", "btcusd_perp@kline_1m"))


async def user_checks(ex):
    # Spot: the WebSocket API's subscription, an order's events, the account's.
    async with websockets.connect(ex.ws() + "/ws-api/v3", ping_interval=None) as ws:
        now = int(time.time() * 1000)
        payload = "apiKey=%s&timestamp=%d" % (KEY, now)
        signature = hmac.new(SECRET.encode(), payload.encode(), hashlib.sha256).hexdigest()
        await ws.send(json.dumps({"id": "s", "method": "userDataStream.subscribe.signature",
                                  "params": {"apiKey": KEY, "timestamp": now, "signature": signature}}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 3))
        compare("spot subscription answer", "spot_wsapi_userDataStream_subscribe_signature_response.json",
                {k: v for k, v in answer.items() if k != "rateLimits"})
        signed(ex, "spot", "POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=20000")
        events = {}
        deadline = time.monotonic() + 3
        while len(events) < 2 and time.monotonic() < deadline:
            message = json.loads(await asyncio.wait_for(ws.recv(), 3))
            events.setdefault(message["event"]["e"], message)
        compare("spot executionReport", "spot_executionReport.json", events.get("executionReport"),
                optional=("event.v",), nullable=("N",))
        compare("spot outboundAccountPosition", "spot_outboundAccountPosition.json", events.get("outboundAccountPosition"))
        balances = {b["a"]: b for b in events["outboundAccountPosition"]["event"]["B"]}
        check("the open buy holds its funds back (200 USDT locked)", float(balances["USDT"]["l"]) == 200, balances.get("USDT"))
    # Futures: each documented form of the user data's address, and the events it carries.
    status, body = request("POST", ex.rest("usdm") + "/fapi/v1/listenKey", KEY)
    key = json.loads(body)["listenKey"]
    for form in ("/private/ws/" + key, "/private/ws?listenKey=%s&events=ORDER_TRADE_UPDATE/ACCOUNT_UPDATE" % key,
                 "/private/stream?listenKey=%s&events=ORDER_TRADE_UPDATE" % key):
        async with websockets.connect(ex.ws("usdm") + form, ping_interval=None) as ws:
            signed(ex, "usdm", "POST", "/fapi/v1/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01")
            events = {}
            try:
                while len(events) < 2:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 2))
                    message = message.get("data", message)
                    events.setdefault(message["e"], message)
            except asyncio.TimeoutError:
                pass
            wanted = {"ORDER_TRADE_UPDATE"} if "events=ORDER_TRADE_UPDATE&" in form + "&" else {"ORDER_TRADE_UPDATE", "ACCOUNT_UPDATE"}
            check("user data at " + form.split("?")[0] + ("?listenKey=...&events=" if "?" in form else "") + " delivers " +
                  "/".join(sorted(wanted)), set(events) == wanted, sorted(events))
            if form.startswith("/private/ws/"):
                compare("USDT-margined ORDER_TRADE_UPDATE", "futures_usdm_ORDER_TRADE_UPDATE.json", events.get("ORDER_TRADE_UPDATE"),
                        optional=("o.AP", "o.cr"))
                compare("USDT-margined ACCOUNT_UPDATE", "futures_usdm_ACCOUNT_UPDATE.json", events.get("ACCOUNT_UPDATE"))
    async with websockets.connect(ex.ws("usdm") + "/private/stream?streams=" + key, ping_interval=None) as ws:
        signed(ex, "usdm", "POST", "/fapi/v1/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.01")
        try:
            message = await asyncio.wait_for(ws.recv(), 1.5)
        except asyncio.TimeoutError:
            message = None
        check("a listen key among streams= on /private is not served (undocumented form)", message is None, message)
    status, body = request("POST", ex.rest("coinm") + "/dapi/v1/listenKey", KEY)
    key = json.loads(body)["listenKey"]
    async with websockets.connect(ex.ws("coinm") + "/ws/" + key, ping_interval=None) as ws:
        signed(ex, "coinm", "POST", "/dapi/v1/order", "symbol=BTCUSD_PERP&side=SELL&type=MARKET&quantity=1")
        events = {}
        while len(events) < 2:
            message = json.loads(await asyncio.wait_for(ws.recv(), 3))
            events.setdefault(message["e"], message)
        compare("coin-margined ORDER_TRADE_UPDATE", "futures_coinm_ORDER_TRADE_UPDATE.json", events.get("ORDER_TRADE_UPDATE"),
                optional=("o.AP", "o.cr"))
        compare("coin-margined ACCOUNT_UPDATE", "futures_coinm_ACCOUNT_UPDATE.json", events.get("ACCOUNT_UPDATE"))


def rule_checks(ex):
    cases = (
        ("spot", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=20000.05",
         -1013, "Filter failure: PRICE_FILTER"),
        ("spot", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.0105&price=20000",
         -1013, "Filter failure: LOT_SIZE"),
        ("spot", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.001&price=100",
         -1013, "Filter failure: PERCENT_PRICE_BY_SIDE"),
        ("spot", "/api/v3/order", "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.001&price=1700",
         -1013, "Filter failure: NOTIONAL"),
        ("spot", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=5&price=26000",
         -2010, "Account has insufficient balance for requested action."),
        ("usdm", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=26000.05",
         -4014, "Price not increased by tick size."),
        ("usdm", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.0105&price=26000",
         -4023, "Qty not increased by step size."),
        ("usdm", "/fapi/v1/order", "symbol=ETHUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.001&price=1700",
         -4164, "Order's notional must be no smaller than 5.0 (unless you choose reduce only)."),
        ("usdm", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=40000",
         -4016, "Price is higher than mark price multiplier cap."),
        ("coinm", "/dapi/v1/order", "symbol=BTCUSD_PERP&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1.5&price=26000",
         -4023, "Qty not increased by step size."),
    )
    for market, path, query, code, message in cases:
        status, answer = signed(ex, market, "POST", path, query)
        check("%s refuses %s with %d" % (market, query.split("&quantity")[1], code),
              status == 400 and answer == {"code": code, "msg": message}, (status, answer))
    # The weight and order-count headers.
    query = "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01&timestamp=%d" % int(time.time() * 1000)
    url = ex.rest("spot") + "/api/v3/order?" + query + "&signature=" + hmac.new(SECRET.encode(), query.encode(), hashlib.sha256).hexdigest()
    req = urllib.request.Request(url, method="POST")
    req.add_header("X-MBX-APIKEY", KEY)
    with urllib.request.urlopen(req, timeout=5) as answer:
        headers = answer.headers
    check("spot order answers carry the weight and order-count headers",
          headers.get("X-MBX-USED-WEIGHT-1M") and headers.get("X-MBX-ORDER-COUNT-10S") and headers.get("X-MBX-ORDER-COUNT-1D"),
          dict(headers))


def lenient_checks():
    # With the rules off (for a test that must place what the exchange refuses), the same order passes.
    with Exchange("--lenient") as ex:
        status, answer = signed(ex, "usdm", "POST", "/fapi/v1/order",
                                "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=100")
        check("--lenient: an order far from the market is taken", status == 200, answer)


def main():
    with Exchange() as ex:
        rest_checks(ex)
        asyncio.run(stream_checks(ex))
        asyncio.run(user_checks(ex))
        rule_checks(ex)
    lenient_checks()
    passed = sum(RESULTS)
    print("%d passed, %d failed" % (passed, len(RESULTS) - passed))
    return 0 if passed == len(RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
