// How an export of the SDK opens and hands a call to the back-end of its handle's
// card: the tracer and the cleared last error, the handle check, the dispatch by
// device type and the refusal of a call the card does not have.
//
// Thread-safety: what the checks and the dispatch read (the handle's device type
// and card object) is set when the handle opens and never changes.
#pragma once

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"

// The refusal of a call the handle's card does not have: last error 4, return 4.
inline NUVGRB_STATUS NUVGRB_NotSupported() {
  return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
}

// The tracer, then the card's last error cleared: how every traced export starts.
// Statements, not one expression: the tracer lives to the end of the export.
#define NUVGRB_ENTER_NAMED(name) \
  LOG_FUNCTION_NAMED(name);      \
  NUVGRB_SetCardLastError(NUVGRB_OK)
#define NUVGRB_ENTER() NUVGRB_ENTER_NAMED(__func__)
// The same, then a NULL handle refused: the opening of an export on a card handle.
#define NUVGRB_ENTER_HANDLE_NAMED(name, h) \
  NUVGRB_ENTER_NAMED(name);                \
  NUVGRB_CHECK_HANDLE(h)
#define NUVGRB_ENTER_HANDLE(h) NUVGRB_ENTER_HANDLE_NAMED(__func__, h)
// The opening of the PCI Express back-end's entry points: the card check
// (TVEX_CHECK_CARD, TVEX_CHECK_CARD_PORT of TessaviewEx.h) after the tracer.
#define TVEX_ENTER_CARD(card) \
  NUVGRB_ENTER();             \
  TVEX_CHECK_CARD(card)
#define TVEX_ENTER_CARD_PORT(card, port) \
  NUVGRB_ENTER();                        \
  TVEX_CHECK_CARD_PORT(card, port)

// Runs the back-end of the handle's device type, handing it the card object:
// onExpress(TVEX_GIS*) or onCardBus(NUVGRB2_GIS*); any other type is refused. A
// record logged inside a lambda names the lambda, not the export: log before.
template <typename OnExpress, typename OnCardBus>
NUVGRB_STATUS NUVGRB_ByDevice(const NUVGRB_GIS* gis, OnExpress onExpress, OnCardBus onCardBus) {
  switch (gis->dwDeviceType) {
    case NUVGRB_DEVICE_TVEX:
      return onExpress(PciExpress(gis));
    case NUVGRB_DEVICE_TV:
      return onCardBus(CardBus(gis));
  }
  return NUVGRB_NotSupported();
}
// A call only the PCI Express card has: refused on any other.
template <typename OnExpress>
NUVGRB_STATUS NUVGRB_ExpressOnly(const NUVGRB_GIS* gis, OnExpress onExpress) {
  return NUVGRB_ByDevice(gis, onExpress, [](NUVGRB2_GIS*) { return NUVGRB_NotSupported(); });
}
