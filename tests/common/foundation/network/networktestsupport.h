#pragma once

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/testcertificates.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <functional>
