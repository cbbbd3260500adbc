#pragma once
// SMSGateway: the SMS service's gateway module. SMSGatewayQueue.h: gateway
// settings, the queue files, sender-reply pairs and the SMS log;
// SMSGatewayUsers.h: senders, access rights and statistics;
// SMSGatewayRequest.h: send requests.

#include "messaging/SMSGatewayQueue.h"
#include "messaging/SMSGatewayRequest.h"
#include "messaging/SMSGatewayUsers.h"
