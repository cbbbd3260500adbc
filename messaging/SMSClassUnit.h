#pragma once
// SMSClassUnit: the SMS gateway's message codec and GSM modem driver.
// SMSClassUnitPDU.h: `TGSMSMSClass`, the PDU form of a short message, and
// the GSM 7-bit alphabet; SMSClassUnitModem.h: `TSMSClass`, the driver of a
// GSM modem on a serial port.

#include "messaging/SMSClassUnitModem.h"
#include "messaging/SMSClassUnitPDU.h"
