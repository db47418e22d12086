/*
 * Decides whether an order may be sent and in what rounded form, using only the symbol's rules and
 * a reference price passed in. TraderPreTradeCheck works on a copy of the order, so any refusal
 * carries the order as far as it was rounded. It runs in a fixed order: status, size rounded down
 * to a step, minimum and maximum size, prices rounded to the tick, notional limits, then the price
 * band. The first failed check returns with a reason in words. TraderRoundToStep and
 * TraderOrderNotional do the arithmetic and are also usable on their own.
 */
#include "qmtTraderPreTrade.h"

#include <cmath>

#include "qmtTraderHelpers.h"

namespace {

// Decimals of a step's text ("0.0010" has 3 that matter), at most 12.
int Decimals(long double aStep) {
  // Tries 0 to 12 decimals until the step times 10^d is a whole number. For 0.001, d=0..2 give
  // 0.001, 0.01 and 0.1, and d=3 gives 1, so the result is 3.
  for (int d = 0; d <= 12; ++d) {
    const long double lScaled = aStep * std::pow(10.0L, d);
    // The tolerance grows with the scaled value, so large steps with binary noise still count as
    // whole.
    if (std::fabs(lScaled - std::round(lScaled)) < 1e-9L * std::max(1.0L, lScaled)) return d;
  }
  return 12;
}

// Rounds to a number of decimals, which removes binary noise such as 27000.100000000002 from a
// multiplication by the step.
long double CutTo(long double aValue, int aDecimals) {
  const long double lScale = std::pow(10.0L, aDecimals);
  return std::round(aValue * lScale) / lScale;
}

}  // namespace

long double TraderRoundToStep(long double aValue, long double aStep, long double aOrigin, bool aDown) {
  // A zero or negative step means there is no rule, and the value passes unchanged.
  if (aStep <= 0) return aValue;
  const long double lSteps = (aValue - aOrigin) / aStep;
  // The 1e-9 nudge keeps a value that sits on a step from dropping one step. For 0.3 with step
  // 0.1, the quotient can come out as 2.9999999999, which would floor to 2 without it.
  const long double lWhole = aDown ? std::floor(lSteps + 1e-9L) : std::round(lSteps);
  // The decimals come from whichever of step and origin has more. With origin 0.5 and tick 1, 3.7
  // gives (3.7-0.5)/1=3.2, rounded to 3, which gives 3.5 kept to 1 decimal.
  return CutTo(aOrigin + lWhole * aStep, std::max(Decimals(aStep), Decimals(aOrigin)));
}

long double TraderOrderNotional(const TqmtTraderSymbolRules& aRules, long double aSize, long double aPrice) {
  // Coin-margined contracts ignore the price: 3 contracts of 100 are worth 300.
  return aRules.ContractSize > 0 ? aSize * aRules.ContractSize : aSize * aPrice;
}

TqmtTraderPreTradeResult TraderPreTradeCheck(const TqmtTraderOrderRequest& aOrder, const TqmtTraderSymbolRules& aRules,
                                             long double aReference) {
  TqmtTraderPreTradeResult r;
  r.Order = aOrder;
  TqmtTraderOrderRequest& o = r.Order;
  const std::string lSymbol = o.Symbol;
  // A refusal returns the result as it is, including the order rounded so far, with Allowed false.
  auto lRefuse = [&](const std::string& aReason) {
    r.Allowed = false;
    r.Reason = aReason;
    return r;
  };
  if (!aRules.Status.empty() && aRules.Status != "TRADING")
    return lRefuse(lSymbol + " is not trading now (" + aRules.Status + ")");
  // Written as !(x > 0), so a NaN size is refused too.
  if (!(o.Size > 0)) return lRefuse("the size is zero");

  const bool lMarket = o.Type == TqmtTraderOrderType::totMarket;
  const bool lLimit = TraderOrderHasLimit(o.Type);
  const std::string lUnit = aRules.ContractSize > 0 ? " contracts" : "";

  // Size: down to the step (a market order to its own step where the symbol has one).
  const bool lMarketLot = lMarket && aRules.MarketStepSize > 0;
  // Market orders use the market step, minimum and maximum only where each is set. Otherwise they
  // fall back to the lot-size rule.
  const long double lStep = lMarketLot ? aRules.MarketStepSize : aRules.StepSize;
  const long double lMinQty = lMarket && aRules.MarketMinQty > 0 ? aRules.MarketMinQty : aRules.MinQty;
  const long double lMaxQty = lMarket && aRules.MarketMaxQty > 0 ? aRules.MarketMaxQty : aRules.MaxQty;
  const long double lAsked = o.Size;
  // Sizes always round down. Futures count steps from the minimum quantity, spot counts from 0.
  // With step 0.001, a size of 0.0005 becomes 0 and is refused as below the step.
  o.Size = TraderRoundToStep(o.Size, lStep, aRules.Futures ? lMinQty : 0, true);
  if (!(o.Size > 0))
    return lRefuse("the size " + TraderNumberText(lAsked) + lUnit + " is below the step of " + TraderNumberText(lStep) + lUnit);
  if (lMinQty > 0 && o.Size < lMinQty)
    return lRefuse("the size " + TraderNumberText(o.Size) + lUnit + " is below the minimum of " + TraderNumberText(lMinQty) + lUnit);
  if (lMaxQty > 0 && o.Size > lMaxQty)
    return lRefuse("the size " + TraderNumberText(o.Size) + lUnit + " is above the maximum of " + TraderNumberText(lMaxQty) + lUnit);

  // Prices: to the nearest tick, within the filter's range.
  auto lPrice = [&](long double& aValue, const char* aName) -> std::string {
    if (!(aValue > 0)) return std::string("no ") + aName;
    // Prices round to the nearest tick, never down, and are written back into the order in place.
    aValue = TraderRoundToStep(aValue, aRules.TickSize, aRules.Futures ? aRules.MinPrice : 0);
    if (aRules.MinPrice > 0 && aValue < aRules.MinPrice)
      return std::string("the ") + aName + " " + TraderNumberText(aValue) + " is below the minimum of " + TraderNumberText(aRules.MinPrice);
    if (aRules.MaxPrice > 0 && aValue > aRules.MaxPrice)
      return std::string("the ") + aName + " " + TraderNumberText(aValue) + " is above the maximum of " + TraderNumberText(aRules.MaxPrice);
    return std::string();
  };
  if (lLimit)
    if (std::string e = lPrice(o.Price, "price"); !e.empty()) return lRefuse(e);
  const bool lTrailing = o.Type == TqmtTraderOrderType::totTrailingStop;
  // A trailing stop without an activation price skips the check. Any other trigger order must have
  // a positive stop price.
  if (TraderOrderHasTrigger(o.Type) && (!lTrailing || o.StopPrice > 0))
    if (std::string e = lPrice(o.StopPrice, lTrailing ? "activation price" : "trigger price"); !e.empty()) return lRefuse(e);

  // Value: at the limit price, the trigger price of a stop market, or the market's for a market order.
  const long double lAt = lLimit ? o.Price : lMarket ? aReference : o.StopPrice > 0 ? o.StopPrice : aReference;
  const bool lExempt = aRules.Futures && o.ReduceOnly;  // futures: reduce-only orders may be smaller
  if (lAt > 0 || aRules.ContractSize > 0) {
    const long double lValue = TraderOrderNotional(aRules, o.Size, lAt);
    const std::string lQuote = aRules.QuoteAsset.empty() ? std::string() : " " + aRules.QuoteAsset;
    // Market orders face the minimum notional only when the rule says so, and the maximum only
    // when that rule says so. Reduce-only futures orders skip the minimum but not the maximum.
    if (aRules.MinNotional > 0 && !lExempt && (!lMarket || aRules.MinNotionalAppliesToMarket) && lValue < aRules.MinNotional)
      return lRefuse("the order's value " + TraderNumberText(CutTo(lValue, 8)) + lQuote + " is below the minimum of " +
                     TraderNumberText(aRules.MinNotional) + lQuote);
    if (aRules.MaxNotional > 0 && (!lMarket || aRules.MaxNotionalAppliesToMarket) && lValue > aRules.MaxNotional)
      return lRefuse("the order's value " + TraderNumberText(CutTo(lValue, 8)) + lQuote + " is above the maximum of " +
                     TraderNumberText(aRules.MaxNotional) + lQuote);
  }

  // Band: a limit price too far from the market is refused by the exchange.
  if (lLimit && aReference > 0) {
    // Buys are measured with the bid multipliers and sells with the ask ones.
    const bool lBuy = o.Side == TqmtTraderOrderSide::stosBuy;
    const long double lUp = lBuy ? aRules.BidMultiplierUp : aRules.AskMultiplierUp;
    const long double lDown = lBuy ? aRules.BidMultiplierDown : aRules.AskMultiplierDown;
    // Without a tick, the bound is shown to 8 decimals.
    const int d = Decimals(aRules.TickSize > 0 ? aRules.TickSize : 0.00000001L);
    // For a reference of 100 and Up 5, a buy at 600 is refused because it exceeds 500. The price
    // compared is the one already rounded to the tick.
    if (lUp > 0 && o.Price > aReference * lUp)
      return lRefuse("the price " + TraderNumberText(o.Price) + " is above " + TraderNumberText(CutTo(aReference * lUp, d)) +
                     ", the highest the exchange allows now (" + TraderNumberText(lUp) + " × the market price " +
                     TraderNumberText(aReference) + ")");
    if (lDown > 0 && o.Price < aReference * lDown)
      return lRefuse("the price " + TraderNumberText(o.Price) + " is below " + TraderNumberText(CutTo(aReference * lDown, d)) +
                     ", the lowest the exchange allows now (" + TraderNumberText(lDown) + " × the market price " +
                     TraderNumberText(aReference) + ")");
  }
  r.Allowed = true;
  return r;
}
