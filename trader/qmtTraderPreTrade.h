// Pre-trade checks: one pure unit decides whether an order may leave and in which form, before the
// exchange sees it. It rounds the order to the symbol's rules (prices to the tick, sizes down to the
// step, a market order's size to its own step) and refuses, in plain words, what the exchange would
// refuse: a size of zero or below the minimum, a value below the minimum notional, a price outside
// the band allowed around the market, a symbol that is not trading. Every way an order is made goes
// through it (the command queue calls it when an order is submitted), so buttons, the ticket, the
// ladder, the chart and the command-line client cannot differ.
//
// No state, no threads: the caller passes the symbol's rules and the market's reference price.
#pragma once

#include <string>

#include "qmtTraderCommands.h"

// A symbol's trading rules as the exchange publishes them; 0 (or empty) means "no such rule".
struct TqmtTraderSymbolRules {
  std::string Symbol;
  std::string Status;      // "TRADING", "HALT", "BREAK", "CANCEL_ONLY", ... ("" not known: not checked)
  std::string QuoteAsset;  // what notional values are counted in ("USDT"; "USD" on coin-margined contracts)
  std::string MarginAsset;  // futures: what margin, fees and profit are counted in ("USDT"; the coin)
  bool Futures = false;    // futures round prices and sizes from the minimum (price - minPrice) % tick
  // PRICE_FILTER
  long double TickSize = 0, MinPrice = 0, MaxPrice = 0;
  // LOT_SIZE, and MARKET_LOT_SIZE for market orders (0 steps: the LOT_SIZE ones apply)
  long double StepSize = 0, MinQty = 0, MaxQty = 0;
  long double MarketStepSize = 0, MarketMinQty = 0, MarketMaxQty = 0;
  // NOTIONAL / MIN_NOTIONAL (spot, USDT-margined futures: "notional"); reduce-only futures orders are exempt
  long double MinNotional = 0, MaxNotional = 0;
  bool MinNotionalAppliesToMarket = true, MaxNotionalAppliesToMarket = false;
  // PERCENT_PRICE_BY_SIDE (spot) or PERCENT_PRICE (spot, futures: both sides use the same pair):
  // a limit price must lie within [reference × Down, reference × Up] of its side.
  long double BidMultiplierUp = 0, BidMultiplierDown = 0, AskMultiplierUp = 0, AskMultiplierDown = 0;
  // Coin-margined contracts: a size is a number of contracts, each worth ContractSize of the quote
  // asset (100 USD for BTC); 0 elsewhere.
  long double ContractSize = 0;
  // Spot: the order lists the symbol takes (an OCO pair; a working order with pending ones).
  bool OcoAllowed = false, OtoAllowed = false;
};

struct TqmtTraderPreTradeResult {
  bool Allowed = false;
  TqmtTraderOrderRequest Order;  // as it will be sent (rounded) when Allowed
  std::string Reason;            // why not, in words ("the size 0.00001 is below the minimum of 0.0001")
};

// The value of aSize at aPrice in the quote asset: size × price, or for contracts size × contract size.
long double TraderOrderNotional(const TqmtTraderSymbolRules& aRules, long double aSize, long double aPrice);
// aValue rounded to the nearest multiple of aStep counted from aOrigin (down with aDown), cut to the
// step's decimals so that 27000.1 stays 27000.1; aStep 0 leaves aValue as it is.
long double TraderRoundToStep(long double aValue, long double aStep, long double aOrigin = 0, bool aDown = false);

// aReference is the market's price the exchange measures against (spot: the last price; futures:
// the mark price); 0 when not known, which skips the checks that need it.
TqmtTraderPreTradeResult TraderPreTradeCheck(const TqmtTraderOrderRequest& aOrder, const TqmtTraderSymbolRules& aRules,
                                             long double aReference);
