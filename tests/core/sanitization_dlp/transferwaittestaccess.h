#pragma once

#include "core/sanitization_dlp/storedoutputtransfer_p.h"

#include <functional>
#include <utility>

namespace tesk::core::storedoutput {

// The clock seam of the stored-output blocks' wait for another transfer.
class TransferWaitTestAccess
{
public:
    // Replaces the pauses of every run until restored; no run may be going.
    static std::function<void(quint16)> setSleeper(std::function<void(quint16)> sleeper)
    {
        return std::exchange(TransferWait::sleeper(), std::move(sleeper));
    }
};

} // namespace tesk::core::storedoutput
