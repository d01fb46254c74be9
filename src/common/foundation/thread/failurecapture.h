#pragma once

#include "common/foundation/exception.h"

#include <functional>
#include <memory>

class QObject;

namespace tesk {

// Runs the work and returns what it threw as a plain tesk::Exception, null
// when it returned normally. A throw of another kind becomes "Unknown
// exception occurred on thread" with `where` (the worker) as its id.
std::unique_ptr<Exception> captureFailure(const std::function<void()>& work, const QObject* where);

} // namespace tesk
